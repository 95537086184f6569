// @vitest-environment jsdom
// Every antd component the pages use that draws an icon of its own, rendered as the pages have it
// (through lib/antd, lib/toast and the page's settings): no icon is left with antd's English name,
// each icon is hidden or named in Chinese, and a control named only by its icon has its name.
import { App as AntApp, Tabs, Typography } from 'antd';
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { installStaticHolder, PageConfig } from '../shell/pageConfig';
import { Alert, Button, copyable, Input, InputNumber, Modal, Progress, Result, Steps, Switch } from './antd';
import { ReloadOutlined, WarningFilled } from './icons';
import { setToastApi, toast } from './toast';

// What jsdom lacks and antd asks for.
beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  const computed = window.getComputedStyle.bind(window);
  window.getComputedStyle = (element: Element) => computed(element);
  window.matchMedia = (query: string) =>
    ({ matches: false, media: query, onchange: null, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {}, dispatchEvent: () => false }) as MediaQueryList;
  document.execCommand = () => true;
  installStaticHolder();
});

let root: Root | null = null;

afterEach(async () => {
  await act(async () => {
    root?.unmount();
    Modal.destroyAll();
    toast.destroy();
    setToastApi(null);
  });
  root = null;
  document.body.innerHTML = '';
});

function ToastBridge() {
  const { message: instance } = AntApp.useApp();
  setToastApi(instance);
  return null;
}

async function show(ui: ReactNode) {
  const host = document.body.appendChild(document.createElement('div'));
  root = createRoot(host);
  await act(async () => {
    root!.render(
      <PageConfig>
        <AntApp>
          <ToastBridge />
          {ui}
        </AntApp>
      </PageConfig>,
    );
  });
}

async function settle(step?: () => void) {
  await act(async () => {
    step?.();
    await new Promise((resolve) => setTimeout(resolve, 20));
  });
}

function click(selector: string) {
  const element = document.querySelector<HTMLElement>(selector);
  expect(element, selector).not.toBeNull();
  element!.click();
}

// A name read as a screen reader reads it: the label, else the text and the named parts inside,
// leaving out what is hidden.
function nameOf(element: Element): string {
  const label = element.getAttribute('aria-label');
  if (label !== null) return label;
  let name = '';
  for (const node of element.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) name += node.textContent ?? '';
    else if (node instanceof Element && node.getAttribute('aria-hidden') !== 'true') name += nameOf(node);
  }
  return name.trim();
}

const CHINESE = /[\u4e00-\u9fff]/;
const LATIN = /[A-Za-z]/;

// What a screen reader would meet in English: a label with Latin letters and no Chinese, and an
// icon neither hidden nor named.
function englishNames(): string[] {
  const found: string[] = [];
  for (const element of document.querySelectorAll('[aria-label]')) {
    const label = element.getAttribute('aria-label') ?? '';
    if (LATIN.test(label) && !CHINESE.test(label)) found.push(`${element.className} aria-label="${label}"`);
  }
  for (const icon of document.querySelectorAll('.anticon, [role="img"]')) {
    if (icon.closest('[aria-hidden="true"]')) continue;
    if (!CHINESE.test(icon.getAttribute('aria-label') ?? '')) found.push(`${icon.className} shown with no Chinese name`);
  }
  return found;
}

type Case = {
  what: string;
  ui?: ReactNode;
  // What the page does after the first paint: a static dialog, a toast, a click.
  then?: () => void;
  // Where antd draws its icon (so the case cannot pass with the icon missing), and the name a
  // control named only by its icon must have ('' where the icon is decoration).
  marks: Record<string, string>;
};

const STATUSES = ['success', 'info', 'warning', 'error'] as const;

const CASES: Case[] = [
  ...STATUSES.map((type) => ({
    what: `a ${type} notice`,
    ui: <Alert type={type} showIcon message="设置文件无法读取" description="原因" />,
    marks: { '.ant-alert-icon': '' },
  })),
  {
    what: 'a notice the user can close',
    ui: <Alert type="warning" showIcon closable message="设置文件无法读取" />,
    marks: { '.ant-alert-icon': '', '.ant-alert-close-icon': '关闭' },
  },
  { what: 'a success page', ui: <Result status="success" title="已登录" />, marks: { '.ant-result-icon .anticon': '' } },
  {
    what: 'a warning page with its own icon',
    ui: <Result status="warning" icon={<WarningFilled />} title="初始化已保存，但服务未能启动" />,
    marks: { '.ant-result-icon .anticon': '' },
  },
  { what: 'a bar that reached its end', ui: <Progress percent={100} />, marks: { '.ant-progress-text .anticon': '' } },
  { what: 'a bar that failed', ui: <Progress percent={40} status="exception" />, marks: { '.ant-progress-text .anticon': '' } },
  { what: 'a download bar under way', ui: <Progress percent={100} status="active" />, marks: { '.ant-progress-text': '100%' } },
  {
    what: 'the wizard steps past the first',
    ui: <Steps size="small" current={1} items={[{ title: '基础设置' }, { title: '账号登录' }]} />,
    marks: { '.ant-steps-item-finish .ant-steps-icon': '已完成' },
  },
  { what: 'a switch that waits', ui: <Switch checked loading />, marks: { '.anticon-loading': '' } },
  { what: 'a button that waits', ui: <Button loading>登录</Button>, marks: { '.ant-btn .anticon-loading': '', '.ant-btn': '登录' } },
  {
    what: 'a button with an icon that waits',
    ui: (
      <Button icon={<ReloadOutlined />} loading>
        重新启动
      </Button>
    ),
    marks: { '.ant-btn .anticon-loading': '', '.ant-btn': '重新启动' },
  },
  {
    what: 'a search entry with text',
    ui: <Input allowClear value="错误" onChange={() => undefined} />,
    marks: { '.ant-input-clear-icon': '清除' },
  },
  { what: 'a code entry', ui: <Input.Password />, marks: { '.ant-input-password-icon': '显示密码' } },
  {
    what: 'a code entry shown',
    ui: <Input.Password />,
    then: () => click('.ant-input-password-icon'),
    marks: { '.ant-input-password-icon': '隐藏密码' },
  },
  { what: 'a number entry', ui: <InputNumber value={200} />, marks: { '.ant-input-number-input': '' } },
  {
    what: 'the log tabs',
    ui: <Tabs items={[{ key: 'a', label: '操作日志' }, { key: 'b', label: '后端日志' }]} />,
    marks: { '.ant-tabs-nav-more': '更多' },
  },
  {
    what: 'a command to copy',
    ui: <Typography.Paragraph copyable={copyable({ text: 'chown' })}>chown</Typography.Paragraph>,
    marks: { '.ant-typography-copy': '复制' },
  },
  {
    what: 'a command copied',
    ui: <Typography.Paragraph copyable={copyable({ text: 'chown' })}>chown</Typography.Paragraph>,
    then: () => click('.ant-typography-copy'),
    marks: { '.ant-typography-copy-success': '复制成功' },
  },
  {
    what: 'a dialog',
    ui: (
      <Modal open title="扫码使用" footer={null}>
        二维码
      </Modal>
    ),
    marks: { '.ant-modal-close': '关闭' },
  },
  ...(['confirm', 'info', 'success', 'warning', 'error'] as const).map((kind) => ({
    what: `a ${kind} dialog`,
    then: () => Modal[kind]({ title: '更新已安装', content: '重启应用后生效' }),
    marks: { '.ant-modal-confirm-body > .anticon': '' },
  })),
  ...([...STATUSES, 'loading'] as const).map((kind) => ({
    what: `a ${kind} toast`,
    then: () => toast[kind]('已保存'),
    marks: { '.ant-message-notice .anticon': '' },
  })),
  {
    what: 'a toast before the frame is up',
    then: () => {
      setToastApi(null);
      toast.error('检查更新失败，请检查网络连接');
    },
    marks: { '.ant-message-notice .anticon': '' },
  },
];

describe('antd icons on the pages', () => {
  it.each(CASES)('$what', async ({ ui, then, marks }) => {
    await show(ui);
    await settle(then);
    for (const [selector, name] of Object.entries(marks)) {
      const element = document.querySelector(selector);
      expect(element, selector).not.toBeNull();
      expect(nameOf(element!), selector).toBe(name);
    }
    expect(englishNames()).toEqual([]);
  });

  // The check itself: an icon antd draws with its English name (here the edit mark of a text the
  // pages never make editable) is found.
  it('finds an icon left as antd draws it', async () => {
    await show(<Typography.Text editable>名称</Typography.Text>);
    expect(englishNames()).toContain('anticon anticon-edit aria-label="edit"');
  });
});
