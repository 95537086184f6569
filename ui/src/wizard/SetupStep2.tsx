// Step 2: sign-in to the remote service, after a probe of the network.
import { useEffect, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { Form, Space, Spin, Typography } from 'antd';
import { Alert, Button, Input, Result, copyable } from '../lib/antd';
import { ArrowLeftOutlined } from '../lib/icons';

import { call } from '../lib/commands';
import { isSignedIn, login, logout, type LoginStage } from '../lib/cloud';
import { errorMessage } from '../lib/errors';
import { DEFAULT_SERVER_HOST, initStore, readSetupValues, storeGet, storeSave, storeSet, KEYS } from '../lib/store';
import { toast } from '../lib/toast';
import { log } from '../lib/log';

type Step2Form = { domain: string; username: string; password: string };
type Network = 'checking' | 'connected' | 'disconnected';

const COOLDOWN_SECONDS = 3;

// What a running sign-in waits for, shown below its button.
const STAGE_LINE: Record<LoginStage, string> = {
  registering: '正在连接服务，验证账号...',
  'starting-services': '登录成功，正在启动本地服务，请稍候...',
};

export default function SetupStep2(props: { onBack: () => void; onComplete: () => void }) {
  const [form] = Form.useForm<Step2Form>();
  const [network, setNetwork] = useState<Network>('checking');
  const [loaded, setLoaded] = useState(false);
  const [signedIn, setSignedIn] = useState(false);
  const [domain, setDomain] = useState('');
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(false);
  const [stage, setStage] = useState<LoginStage | null>(null);
  const [cooldown, setCooldown] = useState(0);
  const ticker = useRef<number | null>(null);
  const alive = useRef(true);

  const probe = async () => {
    setNetwork('checking');
    try {
      const ok = await call('check_network_cn');
      if (alive.current) setNetwork(ok === true ? 'connected' : 'disconnected');
    } catch (e) {
      log('SetupStep2', '网络检测失败', e);
      if (alive.current) setNetwork('disconnected');
    }
  };

  useEffect(() => {
    alive.current = true;
    (async () => {
      await probe();
      try {
        await initStore();
        const host = (await readSetupValues()).serverHost;
        const username = await storeGet<string>(KEYS.authUsername);
        const signed = await isSignedIn();
        if (!alive.current) return;
        setDomain(host);
        form.setFieldsValue({ domain: host, ...(username ? { username } : {}) });
        setSignedIn(signed);
      } catch (e) {
        log('SetupStep2', '读取登录状态失败', e);
      }
      if (alive.current) setLoaded(true);
    })();
    return () => {
      alive.current = false;
      if (ticker.current !== null) window.clearInterval(ticker.current);
    };
  }, [form]);

  const startCooldown = () => {
    if (ticker.current !== null) window.clearInterval(ticker.current);
    setCooldown(COOLDOWN_SECONDS);
    ticker.current = window.setInterval(() => {
      setCooldown((left) => {
        if (left <= 1) {
          if (ticker.current !== null) window.clearInterval(ticker.current);
          ticker.current = null;
          return 0;
        }
        return left - 1;
      });
    }, 1000);
  };

  const writeStep3AndFinish = async () => {
    try {
      await storeSet(KEYS.setupCurrentStep, 3);
      await storeSave();
    } catch (e) {
      log('SetupStep2', '保存当前步骤失败', e);
    }
    props.onComplete();
  };

  const submit = async (values: Step2Form) => {
    setLoading(true);
    setError('');
    try {
      await login(values.username, values.password, {
        suppressToast: true,
        domain: values.domain,
        // Shown at once: the next stage can follow within a few store calls, and a batched render
        // would skip this one.
        onStage: (s) => {
          if (alive.current) flushSync(() => setStage(s));
        },
      });
    } catch (e) {
      const message = errorMessage(e, '登录失败，请检查网络连接');
      log('SetupStep2', '登录失败', e);
      if (!alive.current) return;
      setLoading(false);
      setStage(null);
      toast.error(message);
      setError(message);
      form.setFieldValue('password', '');
      startCooldown();
      return;
    }
    setDomain(values.domain);
    setError('');
    await writeStep3AndFinish();
  };

  const signOut = async () => {
    try {
      await logout();
      setSignedIn(false);
    } catch (e) {
      log('SetupStep2', '退出登录失败', e);
      toast.error('退出登录失败');
    }
  };

  const header = (
    <div style={{ display: 'flex', alignItems: 'flex-start', gap: 8, marginBottom: 16 }}>
      <Button data-testid="step2-back" type="text" aria-label="返回" icon={<ArrowLeftOutlined />} onClick={props.onBack} />
      <div>
        <Typography.Title level={4} style={{ margin: 0 }}>
          账号登录
        </Typography.Title>
        <Typography.Text type="secondary">登录 Brelm 账号以使用完整功能</Typography.Text>
      </div>
    </div>
  );

  // The network probe can take seconds (about 15 without a network): say what the step waits for.
  if (!loaded) {
    return (
      <div data-testid="wizard-step2-loading">
        {header}
        <div className="wizard-center">
          <Spin size="large" />
          <Typography.Text data-testid="step2-waiting">
            {network === 'checking' ? '正在检测网络连接，请稍候...' : '正在读取登录信息...'}
          </Typography.Text>
        </div>
      </div>
    );
  }

  if (signedIn) {
    return (
      <div data-testid="wizard-step2">
        {header}
        <Result
          status="success"
          title="已登录"
          subTitle={`当前域名：${domain || '-'}`}
          extra={
            <Space>
              <Button data-testid="step2-logout" onClick={() => void signOut()}>
                退出登录
              </Button>
              <Button data-testid="wizard-next" type="primary" onClick={() => void writeStep3AndFinish()}>
                下一步
              </Button>
            </Space>
          }
        />
      </div>
    );
  }

  return (
    <div data-testid="wizard-step2">
      {header}
      {network === 'disconnected' && (
        <Alert
          data-testid="step2-network-alert"
          type="error"
          showIcon
          message="网络不可用"
          action={
            <Button size="small" data-testid="step2-network-retry" onClick={() => void probe()}>
              重新检查
            </Button>
          }
          style={{ marginBottom: 12 }}
        />
      )}
      {error && (
        <Alert
          data-testid="step2-error"
          type="error"
          showIcon
          message="登录失败"
          description={<Typography.Paragraph copyable={copyable({ text: error })} style={{ margin: 0 }}>{error}</Typography.Paragraph>}
          style={{ marginBottom: 12 }}
        />
      )}
      <Form<Step2Form> form={form} layout="vertical" requiredMark={false} onFinish={(v) => void submit(v)}>
        <Form.Item label="服务域名" name="domain" rules={[{ required: true, message: '请输入服务域名' }]}>
          <Input data-testid="login-domain" placeholder={`例如：${DEFAULT_SERVER_HOST}`} />
        </Form.Item>
        <Form.Item label="账号" name="username" rules={[{ required: true, message: '请输入账号' }]}>
          <Input data-testid="login-username" placeholder="用户名 / 手机号 / 邮箱" />
        </Form.Item>
        <Form.Item
          label="动态认证码"
          name="password"
          rules={[{ required: true, message: '请填写动态认证码（在PC端或移动端的个人资料中查看）' }]}
        >
          <Input.Password data-testid="login-password" placeholder="请填写动态认证码（在PC端或移动端的个人资料中查看）" />
        </Form.Item>
        <Button
          data-testid="login-submit"
          type="primary"
          htmlType="submit"
          block
          loading={loading}
          disabled={network !== 'connected' || cooldown > 0}
        >
          {cooldown > 0 ? `请稍后 (${cooldown}s)` : '登录'}
        </Button>
        {(loading && stage) || network === 'checking' ? (
          <div style={{ textAlign: 'center', marginTop: 8 }}>
            <Typography.Text data-testid="step2-waiting">
              {loading && stage ? STAGE_LINE[stage] : '正在检测网络连接，请稍候...'}
            </Typography.Text>
          </div>
        ) : null}
        <div style={{ textAlign: 'center', marginTop: 8 }}>
          <Typography.Text type="secondary">支持用户名、邮箱、手机号登录</Typography.Text>
        </div>
      </Form>
    </div>
  );
}
