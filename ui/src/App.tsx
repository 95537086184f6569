// The shell: antd's frame, then the loading view until the store tells wizard or main window.
import { Alert, App as AntApp, Spin } from 'antd';
import { useEffect, useRef, useState } from 'react';
import { KEYS, initStore, storeGet, takeStoreNotice } from './lib/store';
import { takeProgramStart } from './lib/bridge';
import { log } from './lib/log';
import { setToastApi } from './lib/toast';
import MainWindow from './shell/MainWindow';
import { installAutomationHooks } from './shell/automation';
import { PageConfig } from './shell/pageConfig';
import SetupWizard from './wizard/SetupWizard';

type View = 'loading' | 'wizard' | 'main';

function ToastBridge() {
  const { message } = AntApp.useApp();
  useEffect(() => {
    setToastApi(message);
    return () => setToastApi(null);
  }, [message]);
  return null;
}

/** Only the stored boolean true opens the main window; anything else, or a failing store, the wizard. */
async function chooseView(): Promise<View> {
  try {
    await initStore();
    const completed = await storeGet<unknown>(KEYS.setupCompleted);
    return completed === true ? 'main' : 'wizard';
  } catch (e) {
    log('App', '读取设置失败，进入初始化向导', e);
    return 'wizard';
  }
}

export default function App() {
  const [view, setView] = useState<View>('loading');
  const [storeNotice, setStoreNotice] = useState<string | null>(null);
  // Whether the main window runs the program's start-up reconnection: only on the page the
  // program loaded at its start, and not right after the wizard (which started the services).
  const reconnectAtStart = useRef(false);

  useEffect(() => {
    installAutomationHooks();
    let alive = true;
    void Promise.all([chooseView(), takeProgramStart()]).then(([v, programStart]) => {
      if (!alive) return;
      reconnectAtStart.current = programStart;
      setStoreNotice(takeStoreNotice());
      setView(v);
    });
    return () => {
      alive = false;
    };
  }, []);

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
            {view === 'wizard' && <SetupWizard onComplete={finishWizard} />}
            {view === 'main' && <MainWindow reconnectAtStart={reconnectAtStart} />}
          </div>
        </div>
      </AntApp>
    </PageConfig>
  );
}
