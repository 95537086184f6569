// The installer page's views, one for each kind of state, and its list of dependency rows.
import { useState, type ReactNode } from 'react';
import { Space, Spin, Typography } from 'antd';
import { Alert, Button, Progress, copyable } from '../lib/antd';
import {
  CheckCircleFilled,
  CloseCircleFilled,
  ExclamationCircleFilled,
  LoadingOutlined,
} from '../lib/icons';

import { openUrl } from '../lib/bridge';
import { errorMessage } from '../lib/errors';
import { log } from '../lib/log';
import { openFailureReason } from '../lib/openFailure';
import { openLink } from '../lib/openLink';
import { MINIMUM_VERSIONS, STATUS_TEXT, type DependencyRow } from '../lib/dependencies';
import { downloadPercent, nodeDownloadLine, stageLine, type InstallProgressEvent } from '../lib/installProgress';
import { NODE_WEBSITE_URL, UV_GUIDE_URL } from '../lib/store';
import { minimumText } from '../lib/version';

import { isReady } from './common';
import type { DepsState, Runtime } from './setupDepsFlow';

export type DisplayRow = DependencyRow & { requiredVersion?: string };

/** What the failure views offer: the buttons' actions. */
export type DepsActions = { recheck: () => void; retry: () => void; downloadNode: () => void };

const BUSY_LINE: Partial<Record<DepsState, string>> = {
  checking: '正在检测依赖环境...',
  'node-installing': '正在自动安装 Node.js...',
  'uv-installing': '正在自动安装 uv...',
  ready: '正在准备安装项目依赖...',
  completed: '所有依赖已就绪',
};

// The states in which the page works on its own: a spinner (a check mark once completed) and one line.
// An install that an earlier page started and the program still runs (`following`) looks the same.
export function BusyView(props: {
  state: DepsState;
  current: string;
  progress: number;
  step: InstallProgressEvent | null;
  following: boolean;
}) {
  const { state, current, progress, step, following } = props;
  const line = state === 'installing' ? (current ? `正在安装 ${current}...` : '正在安装依赖...') : BUSY_LINE[state];
  return (
    <div className="wizard-center" data-testid="deps-view" data-state={state} data-following={following ? 'yes' : 'no'}>
      {state === 'completed' ? <CheckCircleFilled style={{ fontSize: 48, color: '#52c41a' }} /> : <Spin size="large" />}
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

// The Node.js release downloaded from the mirror, its bytes shown as they arrive.
export function NodeDownloadView(props: { step: InstallProgressEvent | null; following: boolean }) {
  const { step, following } = props;
  const percent = step?.stage === 'download' ? downloadPercent(step) : null;
  return (
    <div className="wizard-center" data-testid="deps-view" data-state="node-downloading" data-following={following ? 'yes' : 'no'}>
      <Spin size="large" />
      <Typography.Text data-testid="deps-line">正在下载并安装 Node.js...</Typography.Text>
      <Progress
        data-testid="deps-node-progress"
        data-percent={percent ?? ''}
        percent={percent ?? 0}
        status="active"
        style={{ maxWidth: 300, width: '100%' }}
      />
      <Typography.Text type="secondary" data-testid="deps-stage" data-stage={step?.stage ?? ''}>
        {nodeDownloadLine(step)}
      </Typography.Text>
    </div>
  );
}

// The frame of the views that wait for the user: what went wrong and what to do come first, where
// the window shows them without scrolling; the rows follow.
function FailureFrame(props: { state: DepsState; list: ReactNode; notice: ReactNode; buttons: ReactNode }) {
  return (
    <div data-testid="deps-view" data-state={props.state}>
      <Typography.Title level={4}>依赖安装</Typography.Title>
      {props.notice}
      <Space style={{ marginTop: 16 }}>{props.buttons}</Space>
      {props.list}
    </div>
  );
}

const RUNTIME_TEXTS: Record<Runtime, { name: string; minimum: string; link: string; url: string }> = {
  node: { name: 'Node.js', minimum: MINIMUM_VERSIONS.nodejs, link: '前往 Node.js 官网下载', url: NODE_WEBSITE_URL },
  uv: { name: 'uv', minimum: MINIMUM_VERSIONS.uv, link: '前往 uv 官网查看安装方式', url: UV_GUIDE_URL },
};

// The way to an install guide: the link opens it in the browser, and its address stands beside it
// to be copied, since the browser cannot always be opened (no opener program on the machine); when
// it could not, the view says so and why.
function GuideLink(props: { text: string; url: string }) {
  const [failure, setFailure] = useState('');
  const open = () => {
    setFailure('');
    openUrl(props.url).catch((e: unknown) => {
      log('SetupDeps', '打开浏览器失败', e);
      setFailure(`无法打开浏览器：${openFailureReason(errorMessage(e))}。请复制上面的地址，在浏览器中打开。`);
    });
  };
  return (
    <div data-testid="deps-guide">
      <Typography.Link data-testid="deps-guide-link" onClick={open}>
        {props.text}
      </Typography.Link>
      <div>
        <Typography.Text type="secondary">地址：</Typography.Text>
        <Typography.Text copyable={copyable({ tooltips: ['复制', '已复制'] })} data-testid="deps-guide-address">
          {props.url}
        </Typography.Text>
      </div>
      {failure && (
        <Typography.Text type="danger" data-testid="deps-guide-failure">
          {failure}
        </Typography.Text>
      )}
    </div>
  );
}

// An automatic install of Node.js or uv failed: the user installs it, or has it tried again. Without
// a packaged Node.js only its download can help, so that is the button offered first.
export function RuntimeFailedView(props: {
  runtime: Runtime;
  error: string;
  downloadFirst: boolean;
  list: ReactNode;
  on: DepsActions;
}) {
  const { runtime, error, downloadFirst, list, on } = props;
  const t = RUNTIME_TEXTS[runtime];
  const download = runtime === 'node';
  return (
    <FailureFrame
      state={runtime === 'node' ? 'node-install-failed' : 'uv-install-failed'}
      list={list}
      notice={
        <Alert
          type="error"
          showIcon
          message={`${t.name} 自动安装失败`}
          description={
            <div>
              <div data-testid="deps-error">{error}</div>
              <div>{`请手动安装 ${t.name} (版本 >= ${minimumText(t.minimum)})，安装完成后点击「刷新检测」。`}</div>
              <GuideLink text={t.link} url={t.url} />
            </div>
          }
        />
      }
      buttons={
        <>
          <Button data-testid="deps-recheck" onClick={on.recheck}>
            刷新检测
          </Button>
          <Button type={download && downloadFirst ? 'default' : 'primary'} data-testid="deps-retry" onClick={on.retry}>
            重试自动安装
          </Button>
          {download && (
            <Button type={downloadFirst ? 'primary' : 'default'} data-testid="deps-node-download" onClick={on.downloadNode}>
              下载安装 Node.js
            </Button>
          )}
        </>
      }
    />
  );
}

// The project install (or the detection) failed: named on one line, with re-check and retry.
export function InstallFailedView(props: { error: string; list: ReactNode; on: DepsActions }) {
  return (
    <FailureFrame
      state="error"
      list={props.list}
      notice={<Alert type="error" showIcon message="安装失败" description={<span data-testid="deps-error">{props.error}</span>} />}
      buttons={
        <>
          <Button data-testid="deps-recheck" onClick={props.on.recheck}>
            重新检测
          </Button>
          <Button type="primary" data-testid="deps-retry" onClick={props.on.retry}>
            重试安装
          </Button>
        </>
      }
    />
  );
}

// Node.js or uv is still missing after its automatic install: the user installs it.
export function SystemDepsMissingView(props: { list: ReactNode; on: DepsActions }) {
  return (
    <FailureFrame
      state="system-deps-missing"
      list={props.list}
      notice={<Alert type="warning" showIcon message="请安装所需系统依赖，然后点击「重新检测」" />}
      buttons={
        <Button data-testid="deps-recheck" onClick={props.on.recheck}>
          重新检测
        </Button>
      }
    />
  );
}

export function DependencyList(props: { rows: DisplayRow[]; showAll: boolean; onToggle: () => void }) {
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
    <CheckCircleFilled label={STATUS_TEXT[row.status]} style={{ color: '#52c41a' }} />
  ) : row.status === 'missing' || row.status === 'outdated' ? (
    <ExclamationCircleFilled label={STATUS_TEXT[row.status]} style={{ color: '#faad14' }} />
  ) : row.status === 'error' ? (
    <CloseCircleFilled label={STATUS_TEXT[row.status]} style={{ color: '#ff4d4f' }} />
  ) : (
    <LoadingOutlined label={STATUS_TEXT[row.status]} style={{ color: '#8c8c8c' }} />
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
        {installLink && <Typography.Link onClick={() => void openLink(row.installUrl as string, 'SetupDeps')}>安装</Typography.Link>}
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
