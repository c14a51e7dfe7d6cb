#!/usr/bin/env node
// skills add <source> --skill <name> --global --yes --agent <agent...>
//
// Copies <source>/skills/<name> into the global skill directory of each
// agent, and logs its command line to SKILLS_FIXTURE_LOG when set, so a
// test sees exactly how it was asked.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const argv = process.argv.slice(2);
if (process.env.SKILLS_FIXTURE_LOG) fs.appendFileSync(process.env.SKILLS_FIXTURE_LOG, JSON.stringify(argv) + '\n');
if (argv[0] !== 'add' || argv.length < 2) {
  process.stderr.write('usage: skills add <source> --skill <name> --global --yes --agent <agent...>\n');
  process.exit(2);
}
const source = argv[1];
let skill = '';
const agents = [];
for (let i = 2; i < argv.length; i++) {
  if (argv[i] === '--skill') skill = argv[++i];
  else if (argv[i] === '--agent') while (i + 1 < argv.length && !argv[i + 1].startsWith('--')) agents.push(argv[++i]);
}
if (!skill || agents.length === 0) {
  process.stderr.write('skills: --skill and --agent are required\n');
  process.exit(2);
}
const home = os.homedir();
const targets = {
  'claude-code': path.join(process.env.CLAUDE_CONFIG_DIR || path.join(home, '.claude'), 'skills'),
  codex: path.join(home, '.agents', 'skills'),
};
for (const agent of agents) {
  if (!targets[agent]) {
    process.stderr.write(`skills: unknown agent ${agent}\n`);
    process.exit(2);
  }
  fs.cpSync(path.join(source, 'skills', skill), path.join(targets[agent], skill), { recursive: true });
}
