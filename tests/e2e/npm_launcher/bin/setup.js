#!/usr/bin/env node
// velmor-setup <install|onboard|update|uninstall> [npm-setup flags...]
//
// What a launcher does before the native setup runs: find the native
// executable it ships (launcher.json, written when the package is made),
// check its digest, and run its npm-setup with the digest it verified.
// "uninstall" only leaves the marker that tells the program uploads stop.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const config = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'launcher.json'), 'utf8'));
const home = os.homedir();
const dataHome = process.env.XDG_DATA_HOME || path.join(home, '.local', 'share');
const managerHome = process.env.VELMOR_HOME || path.join(dataHome, 'velmor-node');
const executable = path.join(home, '.local', 'bin', 'velmor');

const [mode, ...rest] = process.argv.slice(2);
if (mode === 'uninstall') {
  fs.mkdirSync(managerHome, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(managerHome, 'uninstalling.json'), JSON.stringify({ startedAt: new Date().toISOString() }) + '\n');
  process.exit(0);
}

const digest = crypto.createHash('sha256').update(fs.readFileSync(config.native)).digest('hex');
if (digest !== config.sha256) {
  process.stderr.write(`native executable digest ${digest} is not the published ${config.sha256}\n`);
  process.exit(1);
}
fs.mkdirSync(path.dirname(executable), { recursive: true });

const args = [
  'npm-setup', '--mode', mode,
  '--manager-home', managerHome,
  '--executable', executable,
  '--release-version', config.version,
  '--release-source', 'npm',
  '--release-sha256', digest,
  '--package-version', require('../package.json').version,
  '--node', process.execPath,
  '--npm', config.npm,
  '--default-skill-source', config.skillSource,
  '--skills-npm-option', config.skillsOption,
  ...rest,
];
const run = spawnSync(config.native, args, { stdio: 'inherit' });
if (run.error) {
  process.stderr.write(`run ${config.native}: ${run.error.message}\n`);
  process.exit(1);
}
process.exit(run.status === null ? 1 : run.status);
