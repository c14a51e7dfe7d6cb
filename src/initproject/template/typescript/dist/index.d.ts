export declare const RULE_ID = "readme.exists";
export interface RepositoryFinding {
    rule: string;
    title: string;
    category: string;
    severity: "Low" | "Medium" | "High" | "Critical";
    confidence: "low" | "medium" | "high";
    evidence: {
        path: string;
    }[];
    recommendation: string;
}
export declare function scanRepository(root: string): RepositoryFinding[];
export declare const app: import("@ferrowick/sdk").App;
