import {
  CheckCircleFilled,
  CloseCircleFilled,
  ExclamationCircleFilled,
  LoadingOutlined,
  ReloadOutlined,
} from '../lib/icons';
import { Card, Space, Spin, Tag, Typography } from 'antd';
import { Alert, Button, Progress } from '../lib/antd';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { MouseEvent, ReactNode } from 'react';
import { beginPageRun, installsEnded, installsUnderWay, useActivity } from '../lib/activity';
import { call, type RuntimeDetection } from '../lib/commands';
import { checkAllSetupDependencies, DEPENDENCY_CATALOGUE, MINIMUM_VERSIONS, STATUS_TEXT } from '../lib/dependencies';
import type { DependencyRow, DependencyStatus } from '../lib/dependencies';
import { installPackage, useDependencyInstall } from '../lib/dependencyInstall';
import { errorMessage } from '../lib/errors';
import { failureCause } from '../lib/installFailure';
import { downloadPercent, downloadText, nodeDownloadLine, stageLine } from '../lib/installProgress';
import type { InstallProgressEvent } from '../lib/installProgress';
import { log } from '../lib/log';
import { nodeDownloadFailure } from '../lib/nodeDownloadFailure';
import { openLink } from '../lib/openLink';
import {
  checkedRow,
  forgetFailure,
  newestRows,
  rememberFailure,
  updateShortfall,
  withRememberedFailures,
  type Check,
  type FailedRun,
} from '../lib/rowOutcomes';
import { restartAllServices } from '../lib/services';
import { NODE_WEBSITE_URL } from '../lib/store';
import { toast } from '../lib/toast';
import { isNewerVersion } from '../lib/version';
import type { PageKey } from '../shell/pages';

async function checkLatestNpmVersion(packageName: string): Promise<string | null> {
  try {
    const latest = await call('dependency_local_check_latest', { packageName });
    return typeof latest === 'string' && latest ? latest : null;
  } catch (e) {
    log('Dependencies', '查询最新版本失败', packageName, e);
    return null;
  }
}

export function hasUpdate(row: DependencyRow): boolean {
  return row.status === 'installed' && !!row.version && !!row.latestVersion && isNewerVersion(row.version, row.latestVersion);
}

function StatusMark({ status }: { status: DependencyStatus }) {
  const label = STATUS_TEXT[status];
  switch (status) {
    case 'installed':
    case 'bundled':
      return <CheckCircleFilled label={label} style={{ color: '#52c41a' }} />;
    case 'installing':
    case 'checking':
      return <LoadingOutlined label={label} style={{ color: '#1677ff' }} />;
    case 'outdated':
      return <ExclamationCircleFilled label={label} style={{ color: '#faad14' }} />;
    default:
      return <CloseCircleFilled label={label} style={{ color: '#ff4d4f' }} />;
  }
}

function RuntimeRow(props: {
  name: string;
  minimum: string;
  detection: RuntimeDetection | null;
  notInstalled: ReactNode;
  testId: string;
}) {
  const { name, minimum, detection, notInstalled, testId } = props;
  const met = detection?.meetsRequirement === true;
  const installed = detection?.installed === true;
  return (
    <div data-testid={testId} style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '6px 0' }}>
      {met ? (
        <CheckCircleFilled label="已就绪" style={{ color: '#52c41a' }} />
      ) : (
        <ExclamationCircleFilled label="需配置" style={{ color: '#faad14' }} />
      )}
      <span style={{ flex: 'none' }}>{name}</span>
      <Typography.Text type="secondary" style={{ flex: 1 }}>
        {installed && detection?.version ? `v${detection.version}` : ''}
      </Typography.Text>
      {met ? (
        <Typography.Text type="success">已就绪</Typography.Text>
      ) : installed ? (
        <Typography.Text type="warning">{`需 >= ${minimum}`}</Typography.Text>
      ) : detection?.error ? (
        // It is there but did not answer: "not installed" would send the user the wrong way.
        <Typography.Text type="warning" data-testid={`${testId}-error`} style={{ textAlign: 'right', wordBreak: 'break-all' }}>
          {detection.error}
        </Typography.Text>
      ) : (
        notInstalled
      )}
    </div>
  );
}

// The Node.js download: a bar of the bytes received while it runs, the reason when it failed.
function NodeDownloadProgress(props: { step?: InstallProgressEvent; running: boolean; error?: string }) {
  const { step, running, error } = props;
  const percent = step?.stage === 'download' ? downloadPercent(step) : null;
  return (
    <div data-testid="runtime-node-download-view" data-stage={step?.stage ?? ''} style={{ padding: '0 0 6px 26px' }}>
      {running && (
        <>
          <Progress
            data-testid="runtime-node-progress"
            data-percent={percent ?? ''}
            percent={percent ?? 0}
            status="active"
            size="small"
          />
          <Typography.Text type="secondary" style={{ fontSize: 12 }}>
            {nodeDownloadLine(step, (e) => `下载 Node.js: ${downloadText(e)}`)}
          </Typography.Text>
        </>
      )}
      {!running && error && (
        <Typography.Text type="danger" style={{ fontSize: 12 }} data-testid="runtime-node-error">
          {error}
        </Typography.Text>
      )}
    </div>
  );
}

const PACKAGE_NAMES: ReadonlySet<string> = new Set(
  DEPENDENCY_CATALOGUE.filter((r) => r.type === 'npm-local').map((r) => r.name),
);

const INSTALL_TEXTS = {
  install: { succeeded: '安装成功', failed: '安装失败', restartFailed: '依赖安装成功，但服务重启失败', failedStatus: 'error' },
  update: { succeeded: '更新成功', failed: '更新失败', restartFailed: '更新成功，但服务重启失败', failedStatus: 'installed' },
} as const;

export default function DependenciesPage(_props: { navigate: (page: PageKey) => void }) {
  const [node, setNode] = useState<RuntimeDetection | null>(null);
  const [uv, setUv] = useState<RuntimeDetection | null>(null);
  const [loading, setLoading] = useState(true);
  // Installs run in the program, beyond this page's life: what runs is learnt from the program,
  // with this page's own runs (between their commands too), so no second install is ever offered.
  const activity = useActivity();
  const installing = installsUnderWay(activity.list);
  const busy = activity.list === null || activity.pageRuns > 0 || installing.length > 0;
  const [nodeDownload, setNodeDownload] = useState<{ running: boolean; error?: string }>({ running: false });
  // The rows, the latest step of each package's installation as the back end reports it, and the
  // install flow the wizard uses too.
  const { rows, setRows, patchRow, steps, forgetStep, live, installEach, downloadNode: fetchNode } =
    useDependencyInstall('Dependencies');

  // The package checks answered since the page was shown, numbered: a detection that began before
  // a check never overwrites what the check found (the last word wins).
  const checks = useRef(new Map<string, Check>());
  const checkCount = useRef(0);

  const load = useCallback(async () => {
    setLoading(true);
    const since = checkCount.current;
    try {
      const [nodeAnswer, uvAnswer] = await Promise.all([
        call('dependency_node_detect'),
        call('dependency_uv_detect'),
      ]);
      if (!live.current) return;
      setNode(nodeAnswer);
      setUv(uvAnswer);
      const local = await checkAllSetupDependencies((r) => r.type === 'npm-local');
      const withLatest = await Promise.all(
        local.map(async (row) => {
          if (row.status !== 'installed') return row;
          const latest = await checkLatestNpmVersion(row.name);
          return latest ? { ...row, latestVersion: latest } : row;
        }),
      );
      if (live.current) setRows(withRememberedFailures(newestRows(withLatest, checks.current, since)));
    } catch (e) {
      log('Dependencies', '加载依赖数据失败', e);
      toast.error('加载依赖数据失败');
    } finally {
      if (live.current) setLoading(false);
    }
  }, [live, setRows]);

  useEffect(() => {
    void load();
  }, [load]);

  // An install that ends in the program (this page's, or one that a page left or loaded anew
  // started) is read again: the row tells what the prefix holds now. A failure that a run of this
  // page marked on its row stays as marked.
  const seenInstalls = useRef<string[]>([]);
  const installingKey = installing.join('\n');
  useEffect(() => {
    const now = installingKey ? installingKey.split('\n') : [];
    const ended = installsEnded(seenInstalls.current, now).filter((n) => PACKAGE_NAMES.has(n));
    seenInstalls.current = now;
    for (const name of ended) {
      call('dependency_local_check', { packageName: name }).then(
        (found) => {
          if (!live.current) return;
          // Kept even while the page has no rows yet: the detection under way is older.
          checkCount.current += 1;
          checks.current.set(name, { seq: checkCount.current, found });
          setRows((list) => withRememberedFailures(list.map((r) => (r.name === name ? checkedRow(r, found) : r))));
        },
        (e: unknown) => log('Dependencies', '重新检测依赖失败', name, e),
      );
    }
  }, [installingKey, live, setRows]);

  // A refresh is the user acting on what the rows say: earlier failures are over.
  const refresh = () => {
    forgetFailure();
    void load();
  };

  const systemReady = node?.meetsRequirement === true && uv?.meetsRequirement === true;

  const restartAfter = async (warning: string) => {
    try {
      await restartAllServices();
    } catch (e) {
      log('Dependencies', '服务重启失败', e);
      toast.warning(warning);
    }
  };

  // Install and update run the same two commands; they differ in their texts and in what a
  // failure leaves the row as (an update keeps the installed version). A failure's cause stands
  // once, in its row (one line, after the kind of failure); the toast only names the package.
  const runInstall = async (row: DependencyRow, kind: 'install' | 'update') => {
    const texts = INSTALL_TEXTS[kind];
    const ended = beginPageRun();
    forgetStep(row.name);
    forgetFailure(row.name);
    patchRow(row.name, { status: 'installing', errorMessage: undefined });
    // A failure stays on its row until the user acts, also when the page is left meanwhile.
    const failed = (text: string, version = row.version) => {
      const errorText = failureCause(text) || '未知原因';
      const run: FailedRun =
        kind === 'install'
          ? { kind, errorMessage: errorText }
          : { kind, errorMessage: errorText, version, offered: row.latestVersion };
      rememberFailure(row.name, run);
      patchRow(row.name, {
        status: texts.failedStatus,
        errorMessage: errorText,
        ...(kind === 'update' ? { version, latestVersion: row.latestVersion } : {}),
      });
    };
    try {
      const result = await installPackage(row.name);
      // An update that left an older version than the one offered installed nothing new (the
      // installer fell back to an older tarball): a failure, worded by what the registry says now.
      let shortfall: string | null = null;
      if (kind === 'update' && result?.success) {
        shortfall = updateShortfall(row.latestVersion, result, row.latestVersion ?? null);
        if (shortfall && result.version) shortfall = updateShortfall(row.latestVersion, result, await checkLatestNpmVersion(row.name));
      }
      if (shortfall) {
        failed(shortfall, result?.version ?? row.version);
        toast.error(`${row.displayName} ${texts.failed}`);
      } else if (result?.success) {
        patchRow(row.name, {
          status: 'installed',
          version: result.version ?? undefined,
          binPath: result.binPath ?? undefined,
          ...(kind === 'update' ? { latestVersion: undefined } : {}),
          errorMessage: undefined,
        });
        toast.success(`${row.displayName} ${texts.succeeded}`);
        await restartAfter(texts.restartFailed);
      } else {
        failed(result?.error ?? '');
        toast.error(`${row.displayName} ${texts.failed}`);
      }
    } catch (e) {
      // The row says why; a failed update keeps the installed version and adds no toast.
      failed(errorMessage(e));
      if (kind === 'install') toast.error(`${row.displayName} ${texts.failed}`);
    } finally {
      ended();
    }
  };
  const install = (row: DependencyRow) => runInstall(row, 'install');
  const update = (row: DependencyRow) => runInstall(row, 'update');

  // Without a packaged runtime, Node.js is downloaded from the mirror; the bytes show as they come.
  const downloadNode = async () => {
    setNodeDownload({ running: true });
    const ended = beginPageRun();
    try {
      await fetchNode();
      if (!live.current) return;
      setNodeDownload({ running: false });
      toast.success('Node.js 安装成功');
      await load();
    } catch (e) {
      log('Dependencies', 'Node.js 下载安装失败', e);
      if (live.current) setNodeDownload({ running: false, error: nodeDownloadFailure(errorMessage(e)) });
      toast.error(errorMessage(e));
    } finally {
      ended();
    }
  };

  const installAll = async () => {
    const pending = rows.filter((r) => r.status === 'missing' || r.status === 'error');
    if (pending.length === 0) {
      toast.info('没有需要安装的依赖');
      return;
    }
    for (const r of pending) forgetFailure(r.name);
    const ended = beginPageRun();
    try {
      // A row that cannot be installed (its install failed, or its command was refused: a
      // registry without the package, no network) is marked and the next row follows.
      const done = await installEach(pending, {
        failed: (row, text, thrown) => {
          if (thrown) log('Dependencies', '安装失败', row.name, text);
          const errorText = failureCause(text) || '未知原因';
          rememberFailure(row.name, { kind: 'install', errorMessage: errorText });
          patchRow(row.name, { status: 'error', errorMessage: errorText });
          toast.error(`${row.displayName} 安装失败`);
          return true;
        },
      });
      if (done) {
        toast.success('依赖安装完成');
        await restartAfter('依赖安装成功，但服务重启失败');
      }
    } catch (e) {
      log('Dependencies', '批量安装失败', e);
      toast.error(`安装失败: ${errorMessage(e)}`);
    } finally {
      ended();
    }
  };

  if (!node && loading) {
    return (
      <div style={{ textAlign: 'center', padding: 48 }} data-testid="page-dependencies">
        <Spin />
        <div style={{ marginTop: 12 }}>正在检测依赖...</div>
      </div>
    );
  }

  // The packages are checked after Node.js and uv, one after the other, for seconds: until their
  // first rows come, say so rather than count none of none.
  const packagesPending = loading && rows.length === 0;
  // A package the program installs now shows so, whoever started it.
  const shownRows = rows.map((r) =>
    installing.includes(r.name) && r.status !== 'installing' ? { ...r, status: 'installing' as const, errorMessage: undefined } : r,
  );
  const installedCount = shownRows.filter((r) => r.status === 'installed' || r.status === 'bundled').length;
  const someMissing = shownRows.some((r) => r.status === 'missing');
  const openNodeSite = (e: MouseEvent) => {
    e.preventDefault();
    void openLink(NODE_WEBSITE_URL, 'Dependencies');
  };

  return (
    <Space direction="vertical" size="middle" style={{ width: '100%' }} data-testid="page-dependencies">
      <Card
        size="small"
        title={
          <Space>
            <span>系统环境</span>
            <Tag color={systemReady ? 'success' : 'warning'} data-testid="system-ready">
              {systemReady ? '就绪' : '需配置'}
            </Tag>
          </Space>
        }
      >
        <RuntimeRow
          name="Node.js"
          minimum={MINIMUM_VERSIONS.nodejs}
          detection={node}
          testId="runtime-node"
          notInstalled={
            <Space size={8}>
              <Button
                size="small"
                type="primary"
                disabled={busy}
                loading={nodeDownload.running}
                onClick={() => void downloadNode()}
                data-testid="runtime-node-download"
              >
                下载安装
              </Button>
              <a href={NODE_WEBSITE_URL} onClick={openNodeSite}>
                官网
              </a>
            </Space>
          }
        />
        {(nodeDownload.running || nodeDownload.error) && (
          <NodeDownloadProgress step={steps.nodejs} running={nodeDownload.running} error={nodeDownload.error} />
        )}
        <RuntimeRow
          name="uv"
          minimum={MINIMUM_VERSIONS.uv}
          detection={uv}
          testId="runtime-uv"
          notInstalled={<Typography.Text type="warning">未安装</Typography.Text>}
        />
      </Card>

      <Card
        size="small"
        title={
          <Space>
            <span>依赖包</span>
            <Typography.Text type="secondary" data-testid="packages-count">
              {packagesPending ? '检测中...' : `${installedCount}/${shownRows.length} 已安装`}
            </Typography.Text>
          </Space>
        }
        extra={
          <Space>
            <Button icon={<ReloadOutlined spin={loading} />} disabled={loading || busy} onClick={refresh} data-testid="packages-refresh">
              刷新
            </Button>
            {someMissing && (
              <Button type="primary" disabled={!systemReady || busy} onClick={() => void installAll()} data-testid="packages-install-all">
                全部安装
              </Button>
            )}
          </Space>
        }
      >
        {packagesPending && (
          <div data-testid="packages-checking" style={{ textAlign: 'center', padding: 16 }}>
            <Spin size="small" /> <Typography.Text type="secondary">正在检测依赖包...</Typography.Text>
          </div>
        )}
        {shownRows.map((row) => {
          const updatable = hasUpdate(row);
          const canInstall = (row.status === 'missing' || row.status === 'error') && systemReady && !busy;
          return (
            <div
              key={row.name}
              data-testid={`package-${row.name}`}
              data-status={row.status}
              style={{ display: 'flex', gap: 12, padding: '8px 0' }}
            >
              <div style={{ paddingTop: 2 }}>
                <StatusMark status={row.status} />
              </div>
              <div style={{ flex: 1, minWidth: 0 }}>
                <Space size={6} wrap>
                  <Typography.Text strong>{row.displayName}</Typography.Text>
                  {row.required && <Tag color="blue">必需</Tag>}
                  {row.version && <Typography.Text type="secondary">{row.version}</Typography.Text>}
                  {updatable && <Typography.Text type="warning">{`→ ${row.latestVersion}`}</Typography.Text>}
                </Space>
                <div>
                  <Typography.Text type="secondary" style={{ fontSize: 12 }}>
                    {row.description}
                  </Typography.Text>
                </div>
                {row.errorMessage && (
                  <div>
                    <Typography.Text type="danger" style={{ fontSize: 12 }}>
                      {row.errorMessage}
                    </Typography.Text>
                  </div>
                )}
                {row.status === 'installing' && (
                  <Space size={6}>
                    <Spin size="small" />
                    <Typography.Text
                      type="secondary"
                      data-testid={`package-stage-${row.name}`}
                      data-stage={steps[row.name]?.stage ?? ''}
                    >
                      {steps[row.name] ? stageLine(steps[row.name]) : '安装中...'}
                    </Typography.Text>
                  </Space>
                )}
              </div>
              <div style={{ flex: 'none' }}>
                {canInstall ? (
                  <Button size="small" type="primary" onClick={() => void install(row)} data-testid={`package-install-${row.name}`}>
                    安装
                  </Button>
                ) : updatable && !busy ? (
                  <Button size="small" onClick={() => void update(row)} data-testid={`package-update-${row.name}`}>
                    更新
                  </Button>
                ) : row.status === 'bundled' ? (
                  <Typography.Text type="secondary">应用集成</Typography.Text>
                ) : row.status === 'installed' && !updatable ? (
                  <Typography.Text type="success">已安装</Typography.Text>
                ) : null}
              </div>
            </div>
          );
        })}
      </Card>

      {!systemReady && <Alert type="warning" showIcon message="请先满足系统环境要求，再安装依赖包" data-testid="system-warning" />}
    </Space>
  );
}
