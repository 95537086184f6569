// The catalogue of what the services need, and its detection through the back end.
import { call, type LocalCheck, type RuntimeDetection } from './commands';
import { errorMessage } from './errors';
import minimums from './minimumVersions.json';
import { NODE_WEBSITE_URL, UV_GUIDE_URL } from './store';

/** The oldest Node.js and uv the services run on; the program's tests hold its detection to them. */
export const MINIMUM_VERSIONS = { nodejs: minimums.nodejs, uv: minimums.uv } as const;

export type DependencyStatus = 'checking' | 'installed' | 'missing' | 'outdated' | 'installing' | 'bundled' | 'error';

export type DependencyRow = {
  name: string;
  displayName: string;
  type: 'system' | 'npm-local';
  required: boolean;
  minVersion?: string;
  binName?: string;
  description: string;
  installUrl?: string;
  status: DependencyStatus;
  version?: string;
  meetsRequirement?: boolean;
  binPath?: string;
  errorMessage?: string;
  latestVersion?: string;
};

export const DEPENDENCY_CATALOGUE: readonly DependencyRow[] = Object.freeze([
  {
    name: 'nodejs', displayName: 'Node.js', type: 'system', required: true, minVersion: MINIMUM_VERSIONS.nodejs,
    description: 'JavaScript 运行时环境，用于运行 npm 包和服务', installUrl: NODE_WEBSITE_URL, status: 'checking',
  },
  {
    name: 'uv', displayName: 'uv', type: 'system', required: true, minVersion: MINIMUM_VERSIONS.uv,
    description: '高性能 Python 包管理器，用于管理 Python 环境和依赖', installUrl: UV_GUIDE_URL, status: 'checking',
  },
  {
    name: 'mcp-stdio-proxy', displayName: 'MCP 服务', type: 'npm-local', required: true, minVersion: '0.1.48',
    binName: 'mcp-proxy', description: 'MCP 协议转换工具（应用内安装）', status: 'checking',
  },
  {
    name: 'brelm-file-server', displayName: '文件服务', type: 'npm-local', required: true,
    binName: 'brelm-file-server', description: 'Agent 工作目录文件远程管理服务（应用内安装）', status: 'checking',
  },
  {
    name: 'brelmcode', displayName: 'Agent 引擎', type: 'npm-local', required: true,
    binName: 'brelmcode', description: 'Agent 执行引擎（应用内安装）', status: 'checking',
  },
  {
    name: 'claude-code-acp-ts', displayName: 'ACP 协议', type: 'npm-local', required: true,
    binName: 'claude-code-acp-ts', description: 'Agent 引擎统一适配服务（应用内安装）', status: 'checking',
  },
] as DependencyRow[]);

export const STATUS_TEXT: Record<DependencyStatus, string> = {
  checking: '检查中',
  installed: '已安装',
  missing: '缺失',
  outdated: '版本过低',
  installing: '安装中',
  bundled: '应用集成',
  error: '错误',
};

async function detectRuntime(
  row: DependencyRow,
  cmd: 'dependency_node_detect' | 'dependency_uv_detect',
): Promise<DependencyRow> {
  let found: Partial<RuntimeDetection>;
  try {
    found = await call(cmd);
  } catch {
    found = { installed: false };
  }
  const installed = !!found?.installed;
  const meets = !!found?.meetsRequirement;
  const version = found?.version ?? undefined;
  const status: DependencyStatus = installed ? (meets ? 'installed' : 'outdated') : 'missing';
  return {
    ...row,
    status,
    version,
    meetsRequirement: installed ? meets : undefined,
    errorMessage:
      status === 'outdated'
        ? `版本 ${version ?? ''} 低于要求的 ${row.minVersion ?? ''}`
        : !installed && found?.error
          ? found.error
          : undefined,
  };
}

async function detectLocal(row: DependencyRow): Promise<DependencyRow> {
  let found: Partial<LocalCheck>;
  try {
    found = await call('dependency_local_check', { packageName: row.name });
  } catch {
    found = { installed: false };
  }
  const status: DependencyStatus = found?.bundled ? 'bundled' : found?.installed ? 'installed' : 'missing';
  return { ...row, status, version: found?.version ?? undefined, binPath: found?.binPath ?? undefined };
}

/**
 * The catalogue with each row's detected status, one row after the other; only the rows `only`
 * keeps are detected (a view that asked for Node.js and uv itself must not wait for them twice).
 */
export async function checkAllSetupDependencies(only: (row: DependencyRow) => boolean = () => true): Promise<DependencyRow[]> {
  const rows: DependencyRow[] = [];
  for (const row of DEPENDENCY_CATALOGUE.filter(only)) {
    try {
      if (row.name === 'nodejs') rows.push(await detectRuntime(row, 'dependency_node_detect'));
      else if (row.name === 'uv') rows.push(await detectRuntime(row, 'dependency_uv_detect'));
      else rows.push(await detectLocal(row));
    } catch (e) {
      rows.push({ ...row, status: 'error', errorMessage: errorMessage(e, '检测失败') });
    }
  }
  return rows;
}
