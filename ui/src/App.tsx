// The shell: antd's frame, then the loading view until the store tells wizard or main window.
import { App as AntApp, Spin } from 'antd';
import { Alert } from './lib/antd';
import { useEffect, useRef, useState } from 'react';
import { KEYS, initStore, storeGet, takeStoreNotice } from './lib/store';
import { takeProgramStart } from './lib/bridge';
import { errorMessage } from './lib/errors';
import { log } from './lib/log';
import { setToastApi } from './lib/toast';
import MainWindow from './shell/MainWindow';
import { installAutomationHooks } from './shell/automation';
import { PageConfig } from './shell/pageConfig';
import StoreUnreadable from './shell/StoreUnreadable';
import SetupWizard from './wizard/SetupWizard';

type View = 'loading' | 'wizard' | 'main' | 'store-unreadable';
type Choice = { view: View; storeError?: string };

function ToastBridge() {
  const { message } = AntApp.useApp();
  useEffect(() => {
    setToastApi(message);
    return () => setToastApi(null);
  }, [message]);
  return null;
}

/**
 * Only the stored boolean true opens the main window; anything else the wizard. A store the
 * program cannot read opens neither: the page says why and what to do, and waits for a retry.
 */
async function chooseView(): Promise<Choice> {
  try {
    await initStore();
  } catch (e) {
    log('App', '设置文件无法读取', e);
    return { view: 'store-unreadable', storeError: errorMessage(e, '设置文件无法读取') };
  }
  const completed = await storeGet<unknown>(KEYS.setupCompleted);
  return { view: completed === true ? 'main' : 'wizard' };
}

export default function App() {
  const [view, setView] = useState<View>('loading');
  const [storeError, setStoreError] = useState('');
  const [storeNotice, setStoreNotice] = useState<string | null>(null);
  // Whether the main window runs the program's start-up reconnection: only on the page the
  // program loaded at its start, and not right after the wizard (which started the services).
  const reconnectAtStart = useRef(false);

  useEffect(() => {
    installAutomationHooks();
    let alive = true;
    void Promise.all([chooseView(), takeProgramStart()]).then(([choice, programStart]) => {
      if (!alive) return;
      reconnectAtStart.current = programStart;
      setStoreNotice(takeStoreNotice());
      setStoreError(choice.storeError ?? '');
      setView(choice.view);
    });
    return () => {
      alive = false;
    };
  }, []);

  // After the user has repaired the file: the program reads it again.
  const retryStore = () => {
    setView('loading');
    void chooseView().then((choice) => {
      setStoreNotice(takeStoreNotice());
      setStoreError(choice.storeError ?? '');
      setView(choice.view);
    });
  };

  const finishWizard = () => {
    reconnectAtStart.current = false;
    setView('main');
  };

  return (
    <PageConfig>
      <AntApp>
        <ToastBridge />
        {/* The notice takes its own room above the view, which gets the rest: nothing hides under it. */}
        <div style={{ height: '100vh', display: 'flex', flexDirection: 'column' }}>
          {storeNotice && (
            <Alert
              data-testid="store-notice"
              type="warning"
              showIcon
              closable
              message="设置文件无法读取，已重新开始初始设置"
              description={storeNotice}
              onClose={() => setStoreNotice(null)}
              style={{ margin: 8, flex: 'none' }}
            />
          )}
          <div data-testid="app-view" data-view={view} style={{ flex: 1, minHeight: 0 }}>
            {view === 'loading' && (
              <div data-testid="loading" style={{ height: '100%', display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center', gap: 16 }}>
                <Spin size="large" />
                <div>正在加载...</div>
              </div>
            )}
            {view === 'store-unreadable' && <StoreUnreadable text={storeError} onRetry={retryStore} />}
            {view === 'wizard' && <SetupWizard onComplete={finishWizard} />}
            {view === 'main' && <MainWindow reconnectAtStart={reconnectAtStart} />}
          </div>
        </div>
      </AntApp>
    </PageConfig>
  );
}
