import { CheckCircleFilled, LogoutOutlined, PlayCircleOutlined, QrcodeOutlined } from '../lib/icons';
import { Card, Form, Space, Typography } from 'antd';
import { Button, Input, Modal } from '../lib/antd';
import type { Rule } from 'antd/es/form';
import QRCode from 'qrcode';
import { useCallback, useEffect, useRef, useState } from 'react';
import { getUserInfo, isSignedIn, login, logout, sessionUrl } from '../lib/cloud';
import type { UserInfo } from '../lib/cloud';
import { log } from '../lib/log';
import { openLink } from '../lib/openLink';
import { DEFAULT_SERVER_HOST, readSetupValues } from '../lib/store';

type AccountKind = 'email' | 'phone' | 'username';

export function accountKind(text: string): AccountKind {
  if (text.includes('@')) return 'email';
  if (/^\d{7,}$/.test(text)) return 'phone';
  return 'username';
}

const CODE_TEXT = '请填写动态认证码（在PC端或移动端的个人资料中查看）';

const ACCOUNT_FIELD: Record<AccountKind, { placeholder: string; rules: Rule[] }> = {
  email: {
    placeholder: '邮箱地址',
    rules: [
      { required: true, message: '请输入登录账号' },
      { type: 'email', message: '请输入有效的邮箱' },
    ],
  },
  phone: {
    placeholder: '手机号码',
    rules: [
      { required: true, message: '请输入登录账号' },
      { pattern: /^\d{7,11}$/, message: '请输入有效的手机号' },
    ],
  },
  username: {
    placeholder: '用户名 / 手机号',
    rules: [
      { required: true, message: '请输入登录账号' },
      { pattern: /^[A-Za-z0-9_]{3,20}$/, message: '3-20位字母、数字或下划线' },
    ],
  },
};

interface LoginValues {
  domain: string;
  username: string;
  password: string;
}

function QrDialog({ url, open, onClose }: { url: string; open: boolean; onClose: () => void }) {
  const [image, setImage] = useState<string | null>(null);
  useEffect(() => {
    if (!open || !url) return;
    let live = true;
    QRCode.toDataURL(url, {
      errorCorrectionLevel: 'L',
      margin: 0,
      width: 200,
      color: { dark: '#000000', light: '#ffffff' },
    })
      .then((data) => live && setImage(data))
      .catch((e: unknown) => log('ClientPage', '生成二维码失败', e));
    return () => {
      live = false;
    };
  }, [open, url]);
  return (
    <Modal title="扫码使用" open={open} width={320} centered footer={null} onCancel={onClose} destroyOnClose>
      <div style={{ display: 'flex', justifyContent: 'center', padding: 8 }}>
        {image && <img data-testid="session-qr" src={image} width={200} height={200} alt="" />}
      </div>
    </Modal>
  );
}

// Mounted afresh after every sign-out, so it starts empty with the service address filled in. Each
// field carries a label: once filled, its placeholder is gone and the value alone would not say
// what it is.
function LoginForm({ serverHost, onSignedIn }: { serverHost: string; onSignedIn: () => Promise<unknown> }) {
  const [form] = Form.useForm<LoginValues>();
  const [kind, setKind] = useState<AccountKind>('username');
  const [submitting, setSubmitting] = useState(false);

  const onValuesChange = (changed: Partial<LoginValues>) => {
    if (changed.username !== undefined && !submitting) setKind(accountKind(changed.username));
  };

  const onSubmit = async (values: LoginValues) => {
    setSubmitting(true);
    try {
      await login(values.username, values.password, { domain: values.domain });
    } catch (e) {
      // The sign-in has shown its own toast; the form stays as typed.
      log('ClientPage', '登录失败', e);
      setSubmitting(false);
      return;
    }
    setSubmitting(false);
    await onSignedIn();
  };

  const field = ACCOUNT_FIELD[kind];
  return (
    <Card title="账号登录" size="small" data-testid="account-login">
      <Form
        form={form}
        layout="vertical"
        initialValues={{ domain: serverHost }}
        onFinish={onSubmit}
        onValuesChange={onValuesChange}
        requiredMark={false}
      >
        <Form.Item label="服务域名" name="domain" rules={[{ required: true, message: '请输入服务域名' }]}>
          <Input placeholder={`服务域名（例如：${DEFAULT_SERVER_HOST}）`} allowClear data-testid="login-domain" />
        </Form.Item>
        <Form.Item label="账号" name="username" rules={field.rules}>
          <Input placeholder={field.placeholder} autoComplete="username" data-testid="login-username" />
        </Form.Item>
        <Form.Item label="动态认证码" name="password" rules={[{ required: true, message: CODE_TEXT }]}>
          <Input.Password placeholder={CODE_TEXT} autoComplete="one-time-code" data-testid="login-password" />
        </Form.Item>
        <Form.Item style={{ marginBottom: 8 }}>
          <Button type="primary" htmlType="submit" block loading={submitting} data-testid="login-submit">
            登录
          </Button>
        </Form.Item>
        <Typography.Text type="secondary">支持用户名、邮箱、手机号</Typography.Text>
      </Form>
    </Card>
  );
}

export default function AccountPanel({ servicesRunning }: { servicesRunning: boolean }) {
  const [loaded, setLoaded] = useState(false);
  const [user, setUser] = useState<UserInfo | null>(null);
  const [serverHost, setServerHost] = useState('');
  const [loggingOut, setLoggingOut] = useState(false);
  const [qrOpen, setQrOpen] = useState(false);
  const live = useRef(true);

  const readState = useCallback(async () => {
    let host = '';
    try {
      host = (await readSetupValues()).serverHost;
    } catch (e) {
      log('ClientPage', '读取服务域名失败', e);
    }
    let signedInUser: UserInfo | null = null;
    try {
      if (await isSignedIn()) signedInUser = await getUserInfo();
    } catch (e) {
      log('ClientPage', '读取登录状态失败', e);
    }
    if (!live.current) return;
    setServerHost(host);
    setUser(signedInUser);
    setLoaded(true);
  }, []);

  useEffect(() => {
    live.current = true;
    void readState();
    return () => {
      live.current = false;
    };
  }, [readState]);

  const onLogout = async () => {
    setLoggingOut(true);
    try {
      await logout();
    } catch (e) {
      log('ClientPage', '退出登录失败', e);
    }
    await readState();
    if (live.current) setLoggingOut(false);
  };

  const address = user ? sessionUrl(serverHost, user) : '';
  const sessionDisabled = !address || !servicesRunning;

  const openSession = () => void openLink(address, 'ClientPage');

  if (!loaded) return null;

  if (user) {
    return (
      <Card size="small" data-testid="account-bar">
        <div style={{ display: 'flex', alignItems: 'center', gap: 12, flexWrap: 'wrap' }}>
          <CheckCircleFilled label="已登录" style={{ color: '#52c41a', fontSize: 20 }} />
          <div style={{ flex: 1, minWidth: 0 }}>
            <div>
              <Typography.Text strong data-testid="account-name">
                {user.displayName || user.username}
              </Typography.Text>{' '}
              <Typography.Text type="secondary">{user.username}</Typography.Text>
            </div>
            <Typography.Text type="secondary" data-testid="account-domain">
              {`域名：${serverHost}`}
            </Typography.Text>
          </div>
          <Space wrap>
            <Button
              type="primary"
              icon={<PlayCircleOutlined />}
              disabled={sessionDisabled}
              onClick={openSession}
              data-testid="session-start"
            >
              开始会话
            </Button>
            <Button icon={<QrcodeOutlined />} disabled={sessionDisabled} onClick={() => setQrOpen(true)} data-testid="session-qr-open">
              扫码使用
            </Button>
            <Button icon={<LogoutOutlined />} loading={loggingOut} onClick={onLogout} data-testid="logout">
              退出
            </Button>
          </Space>
        </div>
        <QrDialog url={address} open={qrOpen} onClose={() => setQrOpen(false)} />
      </Card>
    );
  }

  return <LoginForm serverHost={serverHost} onSignedIn={readState} />;
}
