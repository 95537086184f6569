// The installer page: detects the dependencies, installs Node.js and uv from the packaged copies
// (each at most once until the user asks again, so a failing install never loops), then the npm
// packages into the private prefix, and hands over to step 1. Without a packaged Node.js the user
// can have it downloaded, with the bytes shown as they arrive; npm installs show their stage. A
// package that cannot be installed is named with its cause on one line, and can be retried.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Alert, Button, Progress, Space, Spin, Typography } from 'antd';
import {
  CheckCircleFilled,
  CloseCircleFilled,
  ExclamationCircleFilled,
  LoadingOutlined,
} from '@ant-design/icons';

import { openUrl } from '../lib/bridge';
import { call } from '../lib/commands';
import { checkAllSetupDependencies, MINIMUM_VERSIONS, type DependencyRow } from '../lib/dependencies';
import { useDependencyInstall } from '../lib/dependencyInstall';
import { errorMessage } from '../lib/errors';
import { failureCause, installFailureLine } from '../lib/installFailure';
import { downloadPercent, downloadText, stageLine } from '../lib/installProgress';
import { initStore, storeGet, storeSet, KEYS, NODE_WEBSITE_URL, UV_GUIDE_URL } from '../lib/store';
import { log } from '../lib/log';
import { minimumText } from '../lib/version';

import { isReady } from './common';

export type DepsState =
  | 'checking'
  | 'node-installing'
  | 'node-downloading'
  | 'uv-installing'
  | 'ready'
  | 'installing'
  | 'completed'
  | 'error'
  | 'node-install-failed'
  | 'uv-install-failed'
  | 'system-deps-missing';

type DisplayRow = DependencyRow & { requiredVersion?: string };

const COMPLETION_DELAY_MS = 1500;

export default function SetupDeps(props: { onComplete: () => void }) {
  const [state, setState] = useState<DepsState>('checking');
  // The rows, each package's latest step and the install flow the dependencies page uses too.
  const { rows, setRows, patchRow, steps, live: alive, installEach, downloadNode: fetchNode } =
    useDependencyInstall<DisplayRow>('SetupDeps');
  const [progress, setProgress] = useState(0);
  const [current, setCurrent] = useState('');
  const [error, setError] = useState('');
  const [nodeError, setNodeError] = useState('');
  const [uvError, setUvError] = useState('');
  const [showAll, setShowAll] = useState(true);
  // The package being installed now, whose latest step is shown.
  const [stepPackage, setStepPackage] = useState('');
  const step = stepPackage ? (steps[stepPackage] ?? null) : null;

  // Once-only marks; refs, so that runs started from timers and awaits see the latest values.
  const nodeTried = useRef(false);
  const uvTried = useRef(false);
  const projectStarted = useRef(false);
  const npmRows = useRef<DisplayRow[]>([]);
  const completion = useRef<number | null>(null);
  const onComplete = useRef(props.onComplete);
  onComplete.current = props.onComplete;

  const complete = useCallback(() => {
    setProgress(100);
    setState('completed');
    completion.current = window.setTimeout(() => {
      completion.current = null;
      if (alive.current) onComplete.current();
    }, COMPLETION_DELAY_MS);
  }, []);

  const installProject = useCallback(async () => {
    setState('installing');
    setProgress(0);
    setError('');
    setCurrent('');
    // The cause stands once on the page: in the alert, which names the package; the row only
    // turns red. The first failure ends the run.
    const fail = (row: DisplayRow, text: string) => {
      const line = installFailureLine(row.displayName, row.name, text);
      patchRow(row.name, { status: 'error', errorMessage: undefined });
      setError(line);
      setState('error');
    };
    try {
      const pending = npmRows.current.filter((r) => !isReady(r.status));
      if (pending.length === 0) {
        complete();
        return;
      }
      const done = await installEach(pending, {
        alive: () => alive.current,
        starting: (row, i) => {
          setCurrent(row.displayName);
          setStepPackage(row.name);
          setProgress(Math.round((i / pending.length) * 100));
        },
        failed: (row, text, thrown) => {
          if (thrown) log('SetupDeps', '安装项目依赖失败', text);
          fail(row, text);
          return false;
        },
      });
      if (done) complete();
    } catch (e) {
      log('SetupDeps', '安装项目依赖失败', e);
      setError(failureCause(errorMessage(e, '安装失败')));
      setState('error');
    }
  }, [alive, complete, installEach, patchRow]);

  // One automatic runtime install; success goes straight into a new detection.
  const autoInstall = useCallback(async (which: 'node' | 'uv') => {
    const node = which === 'node';
    setState(node ? 'node-installing' : 'uv-installing');
    const setFailure = node ? setNodeError : setUvError;
    try {
      const result = await call(node ? 'node_install_auto' : 'uv_install_auto');
      if (result?.success) {
        void checkAllDeps();
        return;
      }
      setFailure(result?.error || (node ? 'Node.js 自动安装失败，请手动安装。' : 'uv 自动安装失败，请手动安装。'));
    } catch (e) {
      log('SetupDeps', `${which} 自动安装异常`, e);
      setFailure(errorMessage(e, node ? 'Node.js 自动安装异常' : 'uv 自动安装异常'));
    }
    setState(node ? 'node-install-failed' : 'uv-install-failed');
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The Node.js release downloaded from the mirror into the user's folder, bytes shown as they come.
  const downloadNode = useCallback(async () => {
    setState('node-downloading');
    setStepPackage('nodejs');
    try {
      await fetchNode();
      if (!alive.current) return;
      void checkAllDeps();
      return;
    } catch (e) {
      log('SetupDeps', 'Node.js 下载安装失败', e);
      setNodeError(errorMessage(e, 'Node.js 下载安装失败'));
    }
    if (alive.current) setState('node-install-failed');
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const checkAllDeps = useCallback(async () => {
    setState('checking');
    try {
      const detected = await checkAllSetupDependencies();
      if (!alive.current) return;
      const shown: DisplayRow[] = detected.map((r) => ({
        ...r,
        requiredVersion: r.minVersion ? `>= ${r.minVersion}` : undefined,
      }));
      setRows(shown);
      npmRows.current = shown.filter((r) => r.type === 'npm-local');

      const node = shown.find((r) => r.name === 'nodejs');
      if (node?.status !== 'installed') {
        if (nodeTried.current) {
          setState('system-deps-missing');
        } else {
          nodeTried.current = true;
          void autoInstall('node');
        }
        return;
      }
      const uv = shown.find((r) => r.name === 'uv');
      if (uv?.status !== 'installed') {
        if (uvTried.current) {
          setState('system-deps-missing');
        } else {
          uvTried.current = true;
          void autoInstall('uv');
        }
        return;
      }
      if (shown.every((r) => isReady(r.status))) {
        complete();
        return;
      }
      setState('ready');
      if (!projectStarted.current) {
        projectStarted.current = true;
        void installProject();
      }
    } catch (e) {
      log('SetupDeps', '检测依赖失败', e);
      setError('检测依赖失败');
      setState('error');
    }
  }, [autoInstall, complete, installProject]);

  useEffect(() => {
    (async () => {
      try {
        await initStore();
        const stored = await storeGet<boolean>(KEYS.setupDepsShowAll);
        if (typeof stored === 'boolean') setShowAll(stored);
      } catch (e) {
        log('SetupDeps', '读取显示选项失败', e);
      }
    })();
    void checkAllDeps();
    return () => {
      if (completion.current !== null) window.clearTimeout(completion.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const toggleShowAll = () => {
    const next = !showAll;
    setShowAll(next);
    storeSet(KEYS.setupDepsShowAll, next).catch((e) => log('SetupDeps', '保存显示选项失败', e));
  };

  const rowList = rows.length > 0 && <DependencyList rows={rows} showAll={showAll} onToggle={toggleShowAll} />;

  if (state === 'node-downloading') {
    const percent = step?.stage === 'download' ? downloadPercent(step) : null;
    return (
      <div className="wizard-center" data-testid="deps-view" data-state={state}>
        <Spin size="large" />
        <Typography.Text data-testid="deps-line">正在下载并安装 Node.js...</Typography.Text>
        <Progress
          data-testid="deps-node-progress"
          data-percent={percent ?? ''}
          percent={percent ?? 0}
          status="active"
          style={{ maxWidth: 300, width: '100%' }}
        />
        {step && (
          <Typography.Text type="secondary" data-testid="deps-stage" data-stage={step.stage}>
            {step.stage === 'download' ? downloadText(step) : stageLine(step)}
          </Typography.Text>
        )}
      </div>
    );
  }

  if (
    state === 'checking' ||
    state === 'node-installing' ||
    state === 'uv-installing' ||
    state === 'ready' ||
    state === 'installing' ||
    state === 'completed'
  ) {
    const line = {
      checking: '正在检测依赖环境...',
      'node-installing': '正在自动安装 Node.js...',
      'uv-installing': '正在自动安装 uv...',
      ready: '正在准备安装项目依赖...',
      installing: current ? `正在安装 ${current}...` : '正在安装依赖...',
      completed: '所有依赖已就绪',
    }[state];
    return (
      <div className="wizard-center" data-testid="deps-view" data-state={state}>
        {state === 'completed' ? (
          <CheckCircleFilled style={{ fontSize: 48, color: '#52c41a' }} />
        ) : (
          <Spin size="large" />
        )}
        <Typography.Text data-testid="deps-line">{line}</Typography.Text>
        {state === 'installing' && <Progress percent={progress} style={{ maxWidth: 300, width: '100%' }} />}
        {state === 'installing' && step && (
          <Typography.Text type="secondary" data-testid="deps-stage" data-stage={step.stage}>
            {stageLine(step)}
          </Typography.Text>
        )}
        {state === 'completed' && <Typography.Text type="secondary">正在进入下一步...</Typography.Text>}
      </div>
    );
  }

  if (state === 'node-install-failed' || state === 'uv-install-failed') {
    const node = state === 'node-install-failed';
    return (
      <div data-testid="deps-view" data-state={state}>
        <Typography.Title level={4}>依赖安装</Typography.Title>
        {rowList}
        <Alert
          type="error"
          showIcon
          message={node ? 'Node.js 自动安装失败' : 'uv 自动安装失败'}
          description={
            <div>
              <div data-testid="deps-error">{node ? nodeError : uvError}</div>
              <div>
                {node
                  ? `请手动安装 Node.js (版本 >= ${minimumText(MINIMUM_VERSIONS.nodejs)})，安装完成后点击「刷新检测」。`
                  : `请手动安装 uv (版本 >= ${minimumText(MINIMUM_VERSIONS.uv)})，安装完成后点击「刷新检测」。`}
              </div>
              <Typography.Link onClick={() => void openUrl(node ? NODE_WEBSITE_URL : UV_GUIDE_URL)}>
                {node ? '前往 Node.js 官网下载' : '前往 uv 官网查看安装方式'}
              </Typography.Link>
            </div>
          }
        />
        <Space style={{ marginTop: 16 }}>
          <Button
            data-testid="deps-recheck"
            onClick={() => {
              if (node) nodeTried.current = false;
              else uvTried.current = false;
              void checkAllDeps();
            }}
          >
            刷新检测
          </Button>
          <Button type="primary" data-testid="deps-retry" onClick={() => void autoInstall(node ? 'node' : 'uv')}>
            重试自动安装
          </Button>
          {node && (
            <Button data-testid="deps-node-download" onClick={() => void downloadNode()}>
              下载安装 Node.js
            </Button>
          )}
        </Space>
      </div>
    );
  }

  if (state === 'error') {
    return (
      <div data-testid="deps-view" data-state={state}>
        <Typography.Title level={4}>依赖安装</Typography.Title>
        {rowList}
        <Alert type="error" showIcon message="安装失败" description={<span data-testid="deps-error">{error}</span>} />
        <Space style={{ marginTop: 16 }}>
          <Button
            data-testid="deps-recheck"
            onClick={() => {
              projectStarted.current = false;
              void checkAllDeps();
            }}
          >
            重新检测
          </Button>
          <Button
            type="primary"
            data-testid="deps-retry"
            onClick={() => {
              projectStarted.current = true;
              void installProject();
            }}
          >
            重试安装
          </Button>
        </Space>
      </div>
    );
  }

  // system-deps-missing
  return (
    <div data-testid="deps-view" data-state={state}>
      <Typography.Title level={4}>依赖安装</Typography.Title>
      <Alert type="warning" showIcon message="请安装所需系统依赖，然后点击「重新检测」" />
      {rowList}
      <Button
        style={{ marginTop: 16 }}
        data-testid="deps-recheck"
        onClick={() => {
          nodeTried.current = false;
          uvTried.current = false;
          projectStarted.current = false;
          void checkAllDeps();
        }}
      >
        重新检测
      </Button>
    </div>
  );
}

function DependencyList(props: { rows: DisplayRow[]; showAll: boolean; onToggle: () => void }) {
  const { rows, showAll, onToggle } = props;
  const readyCount = rows.filter((r) => isReady(r.status)).length;
  const shown = showAll ? rows : rows.filter((r) => !isReady(r.status));
  return (
    <div className="deps-list" data-testid="deps-list" style={{ margin: '12px 0' }}>
      <div style={{ display: 'flex', justifyContent: 'space-between', marginBottom: 8 }}>
        <Typography.Text strong>
          依赖清单 {readyCount}/{rows.length}
        </Typography.Text>
        <Typography.Link data-testid="deps-toggle" onClick={onToggle}>
          {showAll ? '仅显示问题' : '展开全部'}
        </Typography.Link>
      </div>
      {shown.length === 0 && <Typography.Text type="secondary">暂无问题项</Typography.Text>}
      {shown.map((r) => (
        <DependencyItem key={r.name} row={r} />
      ))}
    </div>
  );
}

function DependencyItem(props: { row: DisplayRow }) {
  const { row } = props;
  const ready = isReady(row.status);
  const background = ready ? '#f6ffed' : row.status === 'error' ? '#fff2f0' : '#fffbe6';
  const mark = ready ? (
    <CheckCircleFilled style={{ color: '#52c41a' }} />
  ) : row.status === 'missing' || row.status === 'outdated' ? (
    <ExclamationCircleFilled style={{ color: '#faad14' }} />
  ) : row.status === 'installing' ? (
    <LoadingOutlined style={{ color: '#8c8c8c' }} />
  ) : row.status === 'error' ? (
    <CloseCircleFilled style={{ color: '#ff4d4f' }} />
  ) : (
    <LoadingOutlined style={{ color: '#8c8c8c' }} />
  );
  const installLink =
    row.type === 'system' && (row.status === 'missing' || row.status === 'outdated') && row.installUrl;
  return (
    <div
      data-testid={`deps-row-${row.name}`}
      data-status={row.status}
      style={{ background, borderRadius: 6, padding: '6px 10px', marginBottom: 6 }}
    >
      <Space>
        {mark}
        <Typography.Text strong>{row.displayName}</Typography.Text>
        {row.version && <Typography.Text type="secondary">v{row.version}</Typography.Text>}
        {installLink && <Typography.Link onClick={() => void openUrl(row.installUrl as string)}>安装</Typography.Link>}
      </Space>
      {!ready && (
        <div style={{ fontSize: 12 }}>
          <Typography.Text type="secondary">
            {row.description}
            {row.requiredVersion ? ` (${row.requiredVersion})` : ''}
          </Typography.Text>
          {row.errorMessage && (
            <div>
              <Typography.Text type="danger">{row.errorMessage}</Typography.Text>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
