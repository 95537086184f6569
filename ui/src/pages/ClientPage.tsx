import {
  AppstoreOutlined,
  CheckCircleFilled,
  CloseCircleFilled,
  InfoCircleOutlined,
  LoadingOutlined,
  PlayCircleOutlined,
  ReloadOutlined,
  SettingOutlined,
  StopOutlined,
} from '../lib/icons';
import { Card, Space, Spin, Tag, Typography } from 'antd';
import { Alert, Button } from '../lib/antd';
import { useCallback, useEffect, useRef, useState } from 'react';
import { servicesWorkUnderWay, useActivity } from '../lib/activity';
import { checkAllSetupDependencies } from '../lib/dependencies';
import type { DependencyRow } from '../lib/dependencies';
import { errorMessage, serviceStartFailure } from '../lib/errors';
import { log } from '../lib/log';
import { restartAllServices } from '../lib/services';
import { useServiceStates } from '../lib/serviceStates';
import { toast } from '../lib/toast';
import type { PageKey } from '../shell/pages';
import AccountPanel from './AccountPanel';
import {
  allRunning,
  getServicesStatus,
  rowsOf,
  serviceDescription,
  serviceName,
  stateText,
  stopAllServices,
} from './serviceRows';
import type { ServiceRow } from './serviceRows';

function StateMark({ state }: { state: string }) {
  const label = stateText(state);
  if (state === 'Running') return <CheckCircleFilled label={label} style={{ color: '#52c41a' }} />;
  if (state === 'Starting' || state === 'Stopping') return <LoadingOutlined label={label} style={{ color: '#8c8c8c' }} />;
  return <CloseCircleFilled label={label} style={{ color: '#bfbfbf' }} />;
}

export default function ClientPage(props: { navigate: (page: PageKey) => void }) {
  const { navigate } = props;
  // The list the header badge shows too, kept fresh by the one watch of the states.
  const states = useServiceStates();
  const rows: ServiceRow[] = rowsOf(states ?? []);
  const firstLoaded = states !== null;
  const [loading, setLoading] = useState(true);
  const [acting, setActing] = useState(false);
  const [depsChecked, setDepsChecked] = useState(false);
  const [missing, setMissing] = useState<DependencyRow[]>([]);
  const live = useRef(true);
  // A start or stop of all services runs in the program beyond this page's life: a page shown
  // again (or loaded anew) while it runs shows it running, and offers no second one.
  const activity = useActivity();
  const underWay = servicesWorkUnderWay(activity.list);
  const busy = acting || underWay !== null;
  const workKnown = activity.list !== null;

  const reload = useCallback(async () => {
    setLoading(true);
    await getServicesStatus();
    if (!live.current) return;
    setLoading(false);
  }, []);

  // Work that ends while the page is shown, whoever started it, leaves new states to read.
  const wasUnderWay = useRef(underWay);
  useEffect(() => {
    if (wasUnderWay.current !== null && underWay === null) void reload();
    wasUnderWay.current = underWay;
  }, [underWay, reload]);

  // Opening the page reads the states once; the watch keeps them fresh afterwards.
  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
    };
  }, [reload]);

  useEffect(() => {
    let active = true;
    checkAllSetupDependencies()
      .then((deps) => {
        if (!active) return;
        setMissing(deps.filter((d) => d.required && ['missing', 'outdated', 'error'].includes(d.status)));
      })
      .catch((e: unknown) => log('ClientPage', '依赖检查失败', e))
      .finally(() => active && setDepsChecked(true));
    return () => {
      active = false;
    };
  }, []);

  const running = rows.filter((r) => r.state === 'Running').length;
  const everyRunning = allRunning(rows);
  const noneRunning = running === 0;
  const offerStart = rows.length > 0 && noneRunning;
  const tagColour = everyRunning ? 'success' : noneRunning ? 'default' : 'warning';

  const startAll = async () => {
    setActing(true);
    try {
      await restartAllServices();
      await reload();
      toast.success('服务启动成功');
    } catch (e) {
      toast.error(`启动失败: ${serviceStartFailure(errorMessage(e))}`);
    } finally {
      if (live.current) setActing(false);
    }
  };

  const stopAll = async () => {
    setActing(true);
    try {
      await stopAllServices();
      await reload();
      toast.success('服务已停止');
    } catch (e) {
      toast.error(`停止失败: ${errorMessage(e)}`);
    } finally {
      if (live.current) setActing(false);
    }
  };

  return (
    <Space direction="vertical" size="middle" style={{ width: '100%' }} data-testid="page-client">
      <AccountPanel servicesRunning={everyRunning} />

      <Card
        size="small"
        title={
          <Space>
            <span>服务</span>
            <Tag color={tagColour} data-testid="service-count">{`${running}/${rows.length}`}</Tag>
          </Space>
        }
        extra={
          <Space>
            <Button
              icon={<ReloadOutlined spin={loading} />}
              disabled={loading}
              onClick={() => void reload()}
              data-testid="services-refresh"
            >
              刷新
            </Button>
            {offerStart ? (
              <Button
                type="primary"
                icon={<PlayCircleOutlined />}
                loading={busy}
                disabled={busy || !workKnown || !depsChecked || missing.length > 0}
                onClick={startAll}
                data-testid="services-start"
              >
                启动全部
              </Button>
            ) : (
              <Button
                danger
                icon={<StopOutlined />}
                loading={busy}
                disabled={busy || !workKnown}
                onClick={stopAll}
                data-testid="services-stop"
              >
                停止全部
              </Button>
            )}
          </Space>
        }
      >
        {!firstLoaded && rows.length === 0 ? (
          <div style={{ textAlign: 'center', padding: 24 }}>
            <Spin />
          </div>
        ) : rows.length === 0 ? (
          <Alert type="info" showIcon message="未检测到服务，请先完成初始化配置" data-testid="services-empty" />
        ) : (
          <Space direction="vertical" style={{ width: '100%' }}>
            {offerStart && missing.length > 0 && (
              <Alert
                type="error"
                showIcon
                message="缺少必需依赖，无法启动服务"
                data-testid="services-missing-deps"
                description={
                  <Space wrap>
                    {missing.map((d) => (
                      <Tag color="red" key={d.name}>
                        {d.displayName}
                      </Tag>
                    ))}
                    <Button size="small" onClick={() => navigate('dependencies')}>
                      前往安装
                    </Button>
                  </Space>
                }
              />
            )}
            {rows.map((row) => {
              const description = serviceDescription(row.serviceType);
              return (
                <div
                  key={row.serviceType}
                  data-testid={`service-${row.serviceType}`}
                  style={{ display: 'flex', alignItems: 'center', gap: 12, padding: '6px 0' }}
                >
                  <StateMark state={row.state} />
                  <div style={{ flex: 1, minWidth: 0 }}>
                    <div>{serviceName(row.serviceType)}</div>
                    {description && (
                      <Typography.Text type="secondary" style={{ fontSize: 12 }}>
                        {description}
                      </Typography.Text>
                    )}
                  </div>
                  <Typography.Text type={row.state === 'Running' ? 'success' : 'secondary'}>
                    {stateText(row.state)}
                  </Typography.Text>
                </div>
              );
            })}
            {everyRunning && (
              <Typography.Text type="success" data-testid="services-all-running">
                所有服务运行正常
              </Typography.Text>
            )}
          </Space>
        )}
      </Card>

      <Space>
        <Button icon={<SettingOutlined />} onClick={() => navigate('settings')} data-testid="goto-settings">
          设置
        </Button>
        <Button icon={<AppstoreOutlined />} onClick={() => navigate('dependencies')} data-testid="goto-dependencies">
          依赖
        </Button>
        <Button icon={<InfoCircleOutlined />} onClick={() => navigate('about')} data-testid="goto-about">
          关于
        </Button>
      </Space>
    </Space>
  );
}
