import { EditOutlined, FolderOpenOutlined } from '../lib/icons';
import { Card, Form, Space, Spin, Typography } from 'antd';
import { Button, Input, InputNumber, Modal, Switch } from '../lib/antd';
import type { Rule } from 'antd/es/form';
import { useEffect, useRef, useState, type ElementRef } from 'react';
import { restartUnderWay, useActivity } from '../lib/activity';
import { call } from '../lib/commands';
import { errorMessage } from '../lib/errors';
import { log } from '../lib/log';
import { openFailureReason } from '../lib/openFailure';
import { restartAllServices } from '../lib/services';
import { readSetupValues, writeSetupValues } from '../lib/store';
import { toast } from '../lib/toast';
import type { PageKey } from '../shell/pages';

interface ServiceConfig {
  agentPort: number;
  proxyPort: number;
  fileServerPort: number;
  workspaceDir: string;
}

// A port outside 1-65535 is refused, never quietly changed to the nearest end; the message says
// what a port may be rather than asking for one that is there.
const PORT_RULES: Rule[] = [
  { required: true, message: '请输入端口' },
  { type: 'integer', min: 1, max: 65535, message: '端口范围为 1-65535' },
];
const RESTART_TOAST = 'settings-restart';

// The restart that a save started, kept beyond the page's life: the card stays busy until it
// settles, also when the page is left and shown again meanwhile.
let pendingRestart: Promise<unknown> | null = null;

export default function SettingsPage(_props: { navigate: (page: PageKey) => void }) {
  const [form] = Form.useForm<ServiceConfig>();
  const [saved, setSaved] = useState<ServiceConfig | null>(null);
  const [editing, setEditing] = useState(false);
  const [autolaunch, setAutolaunch] = useState(false);
  const [autolaunchBusy, setAutolaunchBusy] = useState(false);
  const [logDir, setLogDir] = useState<string | null>(null);
  const [saving, setSaving] = useState(pendingRestart !== null);
  // A restart of all services under way in the program (this page's save, the start's
  // reconnection, or a save of a page loaded anew since) keeps the card busy: what it was
  // started with must not be edited meanwhile.
  const activity = useActivity();
  const restarting = saving || restartUnderWay(activity.list);

  useEffect(() => {
    let live = true;
    const running = pendingRestart;
    if (running) {
      const settled = () => {
        if (live) setSaving(false);
      };
      running.then(settled, settled);
    }
    void readSetupValues().then((v) => {
      if (!live) return;
      const values = {
        agentPort: v.agentPort,
        proxyPort: v.proxyPort,
        fileServerPort: v.fileServerPort,
        workspaceDir: v.workspaceDir,
      };
      setSaved(values);
    }).catch((e: unknown) => log('Settings', '读取配置失败', e));
    call('autolaunch_get')
      .then((on) => live && setAutolaunch(on === true))
      .catch((e: unknown) => log('Settings', '获取开机自启动状态失败', e));
    call('log_dir_get')
      .then((dir) => live && setLogDir(dir))
      .catch((e: unknown) => log('Settings', '获取日志目录失败', e));
    return () => {
      live = false;
    };
  }, []);

  // The form mounts once the values are known; fill it then.
  useEffect(() => {
    if (saved) form.setFieldsValue(saved);
  }, [form, saved]);

  // Keyboard focus follows the edit: into the first field on 编辑, back to 编辑 when it ends (the
  // button that had it is gone either way).
  const firstField = useRef<ElementRef<typeof InputNumber>>(null);
  const editButton = useRef<HTMLButtonElement>(null);
  const wasEditing = useRef(editing);
  useEffect(() => {
    if (editing && !wasEditing.current) firstField.current?.focus();
    else if (!editing && wasEditing.current) editButton.current?.focus();
    wasEditing.current = editing;
  }, [editing]);

  const cancel = () => {
    if (saved) form.setFieldsValue(saved);
    form.setFields([
      { name: 'agentPort', errors: [] },
      { name: 'proxyPort', errors: [] },
      { name: 'fileServerPort', errors: [] },
      { name: 'workspaceDir', errors: [] },
    ]);
    setEditing(false);
  };

  const pickFolder = async () => {
    try {
      const dir = await call('dialog_select_directory');
      if (dir) form.setFieldsValue({ workspaceDir: dir });
    } catch (e) {
      log('Settings', '选择目录失败', e);
    }
  };

  const applyAndRestart = async (values: ServiceConfig) => {
    setSaving(true);
    try {
      await writeSetupValues(values);
      setSaved(values);
      setEditing(false);
      toast.loading('正在重启服务...', RESTART_TOAST);
      const restart = restartAllServices();
      pendingRestart = restart;
      try {
        await restart;
      } finally {
        pendingRestart = null;
        toast.destroy(RESTART_TOAST);
      }
      toast.success('配置已保存，服务已重启');
    } catch (e) {
      log('Settings', '保存配置失败', e);
      toast.error('保存配置失败');
    } finally {
      setSaving(false);
    }
  };

  const save = async () => {
    if (restarting) return;
    let values: ServiceConfig;
    try {
      values = await form.validateFields();
    } catch {
      return;
    }
    Modal.confirm({
      title: '保存配置',
      content: '保存后需要重启服务才能生效，确定保存吗？',
      okText: '保存并重启',
      cancelText: '取消',
      onOk: () => {
        void applyAndRestart(values);
      },
    });
  };

  const switchAutolaunch = async (enabled: boolean) => {
    setAutolaunchBusy(true);
    try {
      await call('autolaunch_set', { enabled });
      setAutolaunch(enabled);
      toast.success(enabled ? '已开启开机自启动' : '已关闭开机自启动');
    } catch (e) {
      log('Settings', '设置开机自启动失败', e);
      setAutolaunch(!enabled);
      toast.error('设置失败，请在系统设置中手动配置');
    } finally {
      setAutolaunchBusy(false);
    }
  };

  const openLogs = async () => {
    try {
      await call('open_log_directory');
    } catch (e) {
      log('Settings', '打开日志目录失败', e);
      toast.error(`打开日志目录失败: ${openFailureReason(errorMessage(e))}`);
    }
  };

  if (!saved) {
    return (
      <div style={{ textAlign: 'center', padding: 48 }} data-testid="page-settings">
        <Spin />
      </div>
    );
  }

  return (
    <Space direction="vertical" size="middle" style={{ width: '100%' }} data-testid="page-settings">
      <Card
        size="small"
        title="服务配置"
        data-testid="settings-service-card"
        data-busy={restarting ? 'yes' : 'no'}
        extra={
          editing ? (
            <Space>
              <Button onClick={cancel} disabled={restarting} data-testid="settings-cancel">
                取消
              </Button>
              <Button type="primary" onClick={save} disabled={restarting} data-testid="settings-save">
                保存
              </Button>
            </Space>
          ) : (
            <Button
              ref={editButton}
              icon={<EditOutlined />}
              loading={restarting}
              disabled={restarting}
              onClick={() => setEditing(true)}
              data-testid="settings-edit"
            >
              编辑
            </Button>
          )
        }
      >
        <Spin spinning={restarting}>
          <Form form={form} layout="vertical" disabled={!editing || restarting} initialValues={saved}>
            <Form.Item label="Agent 端口" name="agentPort" rules={PORT_RULES}>
              <InputNumber ref={firstField} precision={0} style={{ width: '100%' }} data-testid="settings-agent-port" />
            </Form.Item>
            <Form.Item label="代理服务端口" name="proxyPort" rules={PORT_RULES}>
              <InputNumber precision={0} style={{ width: '100%' }} data-testid="settings-proxy-port" />
            </Form.Item>
            <Form.Item label="文件服务端口" name="fileServerPort" rules={PORT_RULES}>
              <InputNumber precision={0} style={{ width: '100%' }} data-testid="settings-file-port" />
            </Form.Item>
            <Form.Item label="工作区目录" required>
              <Space.Compact style={{ width: '100%' }}>
                <Form.Item name="workspaceDir" noStyle rules={[{ required: true, message: '请选择工作区目录' }]}>
                  <Input readOnly placeholder="点击选择目录" data-testid="settings-workspace" />
                </Form.Item>
                {editing && (
                  <Button icon={<FolderOpenOutlined />} onClick={pickFolder} data-testid="settings-pick">
                    选择
                  </Button>
                )}
              </Space.Compact>
            </Form.Item>
          </Form>
        </Spin>
        {!editing && <Typography.Text type="secondary">修改配置后需要重启服务才能生效</Typography.Text>}
      </Card>

      <Card size="small" title="系统">
        <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', padding: '4px 0' }}>
          <div>
            <div>开机自启动</div>
            <Typography.Text type="secondary" style={{ fontSize: 12 }}>
              系统启动时自动运行
            </Typography.Text>
          </div>
          <Switch
            checked={autolaunch}
            loading={autolaunchBusy}
            onChange={(on) => void switchAutolaunch(on)}
            data-testid="settings-autolaunch"
          />
        </div>
        <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12, paddingTop: 12 }}>
          <div style={{ minWidth: 0 }}>
            <div>日志目录</div>
            <Typography.Text code style={{ fontFamily: 'monospace', wordBreak: 'break-all' }} data-testid="settings-log-dir">
              {logDir ?? '加载中...'}
            </Typography.Text>
          </div>
          <Button disabled={!logDir} onClick={openLogs} data-testid="settings-open-logs">
            打开
          </Button>
        </div>
      </Card>
    </Space>
  );
}
