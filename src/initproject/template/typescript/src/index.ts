import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { createApp, runFromEnvironment } from "@ferrowick/sdk";

export const RULE_ID = "readme.exists";

export interface RepositoryFinding {
  rule: string;
  title: string;
  category: string;
  severity: "Low" | "Medium" | "High" | "Critical";
  confidence: "low" | "medium" | "high";
  evidence: { path: string }[];
  recommendation: string;
}

const packageJSON = JSON.parse(readFileSync(new URL("../package.json", import.meta.url), "utf8")) as {
  version: string;
};

export function scanRepository(root: string): RepositoryFinding[] {
  if (existsSync(join(root, "README.md"))) {
    return [];
  }
  return [
    {
      rule: RULE_ID,
      title: "Repository has no README.md",
      category: "docs",
      severity: "Low",
      confidence: "high",
      evidence: [{ path: "README.md" }],
      recommendation: "Add a README.md at the repository root that says what the project is and how to use it.",
    },
  ];
}

export const app = createApp({
  name: "local/{{name}}",
  version: packageJSON.version,
  rules: [{ id: RULE_ID, run: (context: { root: string }) => scanRepository(context.root) }],
});

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  await runFromEnvironment(app);
}
