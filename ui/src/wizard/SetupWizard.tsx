// The first-run wizard: dependencies first (installer page), then ports and workspace (step 1),
// then sign-in (step 2); the finish starts all services and marks the setup complete.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Spin, Typography } from 'antd';
import { Result, Steps } from '../lib/antd';
import { CheckCircleFilled, RocketOutlined, WarningFilled } from '../lib/icons';

import { appName as readAppName, appVersion as readAppVersion } from '../lib/bridge';
import { call } from '../lib/commands';
import { checkAllSetupDependencies } from '../lib/dependencies';
import { errorMessage } from '../lib/errors';
import { restartAllServices } from '../lib/services';
import { initStore, storeGet, storeSave, storeSet, KEYS } from '../lib/store';
import { toast } from '../lib/toast';
import { log } from '../lib/log';

import SetupDeps from './SetupDeps';
import SetupStep1 from './SetupStep1';
import SetupStep2 from './SetupStep2';
import { isReady, type WizardStep } from './common';
import './wizard.css';

type Phase = 'loading' | 'deps' | 'steps' | 'starting' | 'finished';

const HANDOVER_DELAY_MS = 2000;

export default function SetupWizard(props: { onComplete: () => void }) {
  const { onComplete } = props;
  const [phase, setPhase] = useState<Phase>('loading');
  const [step, setStep] = useState<WizardStep>(1);
  // The failure of the service start at the finish, shown instead of a plain success.
  const [startFailure, setStartFailure] = useState<string | null>(null);
  const [name, setName] = useState('Brelm Agent');
  const [version, setVersion] = useState('');
  const handover = useRef<number | null>(null);

  useEffect(() => {
    readAppName().then(setName, () => undefined);
    readAppVersion().then(setVersion, () => undefined);
    return () => {
      if (handover.current !== null) window.clearTimeout(handover.current);
    };
  }, []);

  const writeStep = useCallback(async (n: number) => {
    try {
      await storeSet(KEYS.setupCurrentStep, n);
      await storeSave();
    } catch (e) {
      log('SetupWizard', '保存当前步骤失败', e);
    }
  }, []);

  const goToStep = useCallback(
    (n: WizardStep) => {
      setStep(n);
      void writeStep(n);
    },
    [writeStep],
  );

  // Wizard start: preflight (never blocking), then detection decides between installer and steps.
  useEffect(() => {
    let cancelled = false;
    (async () => {
      try {
        await call('preflight_check');
      } catch (e) {
        log('SetupWizard', 'preflight_check 失败（不阻塞）', e);
      }
      let ready = false;
      try {
        const rows = await checkAllSetupDependencies();
        ready = rows.every((r) => isReady(r.status));
      } catch (e) {
        log('SetupWizard', '依赖检测失败', e);
      }
      if (cancelled) return;
      if (!ready) {
        setPhase('deps');
        return;
      }
      let stored: unknown = null;
      try {
        await initStore();
        await storeSet(KEYS.setupDepsInstalled, true);
        await storeSave();
        stored = await storeGet<number>(KEYS.setupCurrentStep);
      } catch (e) {
        log('SetupWizard', '读取向导进度失败', e);
      }
      if (cancelled) return;
      setStep(stored === 2 ? 2 : 1);
      setPhase('steps');
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  const depsCompleted = useCallback(async () => {
    try {
      await initStore();
      await storeSet(KEYS.setupDepsInstalled, true);
      await storeSave();
    } catch (e) {
      log('SetupWizard', '保存依赖状态失败', e);
    }
    setStep(1);
    setPhase('steps');
  }, []);

  const completeSetup = async () => {
    await initStore();
    await storeSet(KEYS.setupCompleted, true);
    await storeSet(KEYS.setupCurrentStep, 3);
    await storeSave();
  };

  // The finish: start everything, mark the setup complete, then hand over to the main window.
  // A failed start still completes the setup, but the user is told that the services are down.
  const handleStep2Complete = useCallback(async () => {
    setPhase('starting');
    let failure: string | null = null;
    try {
      await restartAllServices();
    } catch (e) {
      failure = errorMessage(e, '未知错误');
      log('SetupWizard', '服务启动失败', e);
    }
    try {
      await completeSetup();
    } catch (e) {
      log('SetupWizard', '标记初始化完成失败', e);
      toast.error('保存配置失败');
      setPhase('steps');
      return;
    }
    if (failure !== null) toast.warning(`服务启动失败: ${failure}`);
    setStartFailure(failure);
    setPhase('finished');
    handover.current = window.setTimeout(() => {
      handover.current = null;
      onComplete();
    }, HANDOVER_DELAY_MS);
  }, [onComplete]);

  if (phase === 'loading') {
    return (
      <div className="wizard-center wizard-full" data-testid="wizard-loading">
        <Spin size="small" />
      </div>
    );
  }

  if (phase === 'deps') {
    return (
      <div className="wizard-scroll">
        <div className="wizard-page" data-testid="wizard-deps-page">
          <div className="wizard-header">
            <Typography.Title level={3} style={{ margin: 0 }}>
              {name}
            </Typography.Title>
            <Typography.Text type="secondary">检查和安装必需依赖</Typography.Text>
          </div>
          <div className="wizard-body">
            <SetupDeps onComplete={depsCompleted} />
          </div>
          <div className="wizard-footer">
            <Typography.Text type="secondary">
              {name}
              {version ? ` v${version}` : ''}
            </Typography.Text>
          </div>
        </div>
      </div>
    );
  }

  if (phase === 'starting') {
    return (
      <div className="wizard-center wizard-full" data-testid="wizard-starting">
        <Spin size="large" />
        <Typography.Title level={4}>正在启动服务...</Typography.Title>
        <Typography.Text type="secondary">请稍候</Typography.Text>
      </div>
    );
  }

  if (phase === 'finished') {
    return (
      <div className="wizard-center wizard-full" data-testid="wizard-finished">
        {startFailure === null ? (
          <Result
            status="success"
            icon={<CheckCircleFilled />}
            title="初始化完成"
            subTitle="正在进入主界面..."
            data-testid="wizard-finished-ok"
          />
        ) : (
          <Result
            status="warning"
            icon={<WarningFilled />}
            title="初始化已保存，但服务未能启动"
            subTitle={
              <div data-testid="wizard-finished-failed">
                <div>服务启动失败: {startFailure}</div>
                <div>可在主界面的客户端页面重新启动服务。正在进入主界面...</div>
              </div>
            }
          />
        )}
      </div>
    );
  }

  return (
    <div className="wizard-scroll">
      <div className="wizard-page" data-testid="wizard-steps">
        <div className="wizard-header">
          <Typography.Title level={3} style={{ margin: 0 }}>
            <RocketOutlined /> 初始化向导
          </Typography.Title>
          <Typography.Text type="secondary">完成配置后即可使用</Typography.Text>
        </div>
        <Steps
          className="wizard-steps-bar"
          size="small"
          current={step - 1}
          onChange={(index) => {
            if (index === 0 && step === 2) goToStep(1);
          }}
          items={[
            { title: '基础设置' },
            { title: '账号登录', disabled: step < 2 },
          ]}
        />
        <div className="wizard-body">
          {step === 1 ? (
            <SetupStep1 onNext={() => goToStep(2)} />
          ) : (
            <SetupStep2 onBack={() => goToStep(1)} onComplete={handleStep2Complete} />
          )}
        </div>
        <div className="wizard-footer">
          <Typography.Text type="secondary">
            {name}
            {version ? ` v${version}` : ''} · 进度自动保存
          </Typography.Text>
        </div>
      </div>
    </div>
  );
}
