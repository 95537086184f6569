// Step 1: the three service ports and the workspace folder.
import { useEffect, useRef, useState } from 'react';
import { Form, Space, Typography } from 'antd';
import { Alert, Button, Input, InputNumber } from '../lib/antd';
import type { Rule } from 'antd/es/form';

import { call } from '../lib/commands';
import { isSignedIn, logout } from '../lib/cloud';
import { DEFAULT_PORTS, readSetupValues, writeSetupValues } from '../lib/store';
import { toast } from '../lib/toast';
import { log } from '../lib/log';
import { isAbsolutePath, normalizeWorkspacePath } from '../lib/paths';

type Step1Form = { agentPort: number; fileServerPort: number; proxyPort: number; workspaceDir: string };
type Notice = { type: 'success' | 'info' | 'error'; text: string };

const NOTICE_MS = 1500;

const portRules: Rule[] = [
  { required: true, message: '请输入' },
  { type: 'integer', min: 1, max: 65535, message: '1-65535' },
];

const workspaceRules: Rule[] = [
  { required: true, message: '请选择工作区目录' },
  {
    validator: (_rule, value: string | undefined) =>
      !value || isAbsolutePath(value)
        ? Promise.resolve()
        : Promise.reject(new Error('请输入有效的绝对路径（如 /path/to/dir 或 C:\\path\\to\\dir）')),
  },
];

export default function SetupStep1(props: { onNext: () => void }) {
  const [form] = Form.useForm<Step1Form>();
  const [notice, setNotice] = useState<Notice | null>(null);
  const [saving, setSaving] = useState(false);
  const [serverHost, setServerHost] = useState<string | undefined>(undefined);
  const noticeTimer = useRef<number | null>(null);

  const show = (type: Notice['type'], text: string) => {
    if (noticeTimer.current !== null) window.clearTimeout(noticeTimer.current);
    setNotice({ type, text });
    noticeTimer.current = window.setTimeout(() => {
      noticeTimer.current = null;
      setNotice(null);
    }, NOTICE_MS);
  };

  useEffect(() => {
    let cancelled = false;
    readSetupValues()
      .then((v) => {
        if (cancelled) return;
        setServerHost(v.serverHost);
        form.setFieldsValue({
          agentPort: v.agentPort,
          fileServerPort: v.fileServerPort,
          proxyPort: v.proxyPort,
          workspaceDir: v.workspaceDir,
        });
      })
      .catch((e) => log('SetupStep1', '读取配置失败', e));
    return () => {
      cancelled = true;
      if (noticeTimer.current !== null) window.clearTimeout(noticeTimer.current);
    };
  }, [form]);

  const cleanWorkspace = () => {
    const value = form.getFieldValue('workspaceDir');
    if (typeof value !== 'string') return;
    const cleaned = normalizeWorkspacePath(value);
    if (cleaned !== value) form.setFieldValue('workspaceDir', cleaned);
  };

  const browse = async () => {
    try {
      const dir = await call('dialog_select_directory');
      if (typeof dir === 'string' && dir) {
        form.setFieldValue('workspaceDir', dir);
        void form.validateFields(['workspaceDir']).catch(() => undefined);
        show('success', '已选择目录');
      }
    } catch (e) {
      log('SetupStep1', '选择目录失败', e);
    }
  };

  const restorePorts = () => {
    form.setFieldsValue({ ...DEFAULT_PORTS });
    show('success', '已恢复默认端口');
  };

  const reset = () => {
    form.setFieldsValue({ ...DEFAULT_PORTS, workspaceDir: '' });
    show('info', '已重置为默认值');
  };

  const submit = async (values: Step1Form) => {
    setSaving(true);
    try {
      await writeSetupValues({
        agentPort: values.agentPort,
        fileServerPort: values.fileServerPort,
        proxyPort: values.proxyPort,
        workspaceDir: values.workspaceDir,
        serverHost,
      });
    } catch (e) {
      log('SetupStep1', '保存配置失败', e);
      toast.error('保存配置失败');
      setSaving(false);
      return;
    }
    // New ports or a new workspace invalidate the registration: sign out so step 2 registers again.
    try {
      if (await isSignedIn()) await logout();
    } catch (e) {
      log('SetupStep1', '退出登录失败（忽略）', e);
    }
    setSaving(false);
    props.onNext();
  };

  return (
    <div data-testid="wizard-step1" style={{ position: 'relative' }}>
      <Typography.Title level={4}>基础设置</Typography.Title>
      {/* Laid over the top of the step, not into its flow: a notice that comes and goes must not
          move the buttons under the pointer. */}
      {notice && (
        <Alert
          data-testid="step1-notice"
          type={notice.type}
          message={notice.text}
          showIcon
          style={{ position: 'absolute', top: 0, left: 0, right: 0, zIndex: 10, padding: '4px 12px' }}
        />
      )}
      <Form<Step1Form>
        form={form}
        layout="vertical"
        requiredMark={false}
        initialValues={{ ...DEFAULT_PORTS, workspaceDir: '' }}
        onFinish={(v) => void submit(v)}
        onFinishFailed={({ errorFields }) => {
          const first = errorFields[0]?.errors[0];
          if (first) show('error', first);
        }}
      >
        <div style={{ background: '#fafafa', borderRadius: 8, padding: '12px 16px 0', marginBottom: 16 }}>
          <div style={{ display: 'flex', justifyContent: 'space-between', marginBottom: 8 }}>
            <Typography.Text strong>端口配置</Typography.Text>
            <Typography.Link data-testid="step1-restore-ports" onClick={restorePorts}>
              恢复默认
            </Typography.Link>
          </div>
          <Space size="middle" style={{ display: 'flex' }} align="start">
            <Form.Item label="Agent" name="agentPort" rules={portRules}>
              <InputNumber data-testid="step1-agent-port" placeholder="60001" style={{ width: '100%' }} />
            </Form.Item>
            <Form.Item label="文件服务" name="fileServerPort" rules={portRules}>
              <InputNumber data-testid="step1-file-port" placeholder="60000" style={{ width: '100%' }} />
            </Form.Item>
            <Form.Item label="代理" name="proxyPort" rules={portRules}>
              <InputNumber data-testid="step1-proxy-port" placeholder="60002" style={{ width: '100%' }} />
            </Form.Item>
          </Space>
        </div>
        <Form.Item label="工作区目录" required>
          <Space.Compact style={{ width: '100%' }}>
            <Form.Item name="workspaceDir" rules={workspaceRules} noStyle>
              <Input
                data-testid="step1-workspace"
                placeholder="选择本地目录..."
                onBlur={cleanWorkspace}
                onPaste={() => window.setTimeout(cleanWorkspace, 0)}
              />
            </Form.Item>
            <Button data-testid="step1-browse" onClick={() => void browse()}>
              浏览...
            </Button>
          </Space.Compact>
        </Form.Item>
        <Space style={{ display: 'flex', justifyContent: 'flex-end' }}>
          <Button data-testid="step1-reset" onClick={reset}>
            重置
          </Button>
          <Button data-testid="wizard-next" type="primary" htmlType="submit" loading={saving}>
            下一步
          </Button>
        </Space>
      </Form>
    </div>
  );
}
