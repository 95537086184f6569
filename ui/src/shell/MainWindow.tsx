// The main window: header with name and service badge, the page menu, and the current page.
import { Badge, Layout, Menu } from 'antd';
import { useEffect, useRef, useState, type MutableRefObject } from 'react';
import { appName, listen } from '../lib/bridge';
import { log } from '../lib/log';
import type { ServiceInfoDto } from '../lib/services';
import { currentServiceStates, readServiceStates, serviceStatesPushed, subscribeServiceStates } from '../lib/serviceStates';
import { toast } from '../lib/toast';
import AboutPage from '../pages/AboutPage';
import ClientPage from '../pages/ClientPage';
import DependenciesPage from '../pages/DependenciesPage';
import LogsPage from '../pages/LogsPage';
import SettingsPage from '../pages/SettingsPage';
import { BADGE, badgeFromServices, type BadgeState } from './badge';
import { MENU_ENTRIES, isPageKey, type PageKey } from './pages';
import { mainWindowStart } from './startup';

// The badge also reads the services' states: once at start (the start's own event may have been
// sent before this window listened) and every few seconds (a service that dies sends no event).
const BADGE_POLL_MS = 5000;

const PAGES: Record<PageKey, (props: { navigate: (page: PageKey) => void }) => JSX.Element> = {
  client: ClientPage,
  settings: SettingsPage,
  dependencies: DependenciesPage,
  about: AboutPage,
  logs: LogsPage,
};

export default function MainWindow(props: { reconnectAtStart: MutableRefObject<boolean> }) {
  const [page, setPage] = useState<PageKey>('client');
  const [badge, setBadge] = useState<BadgeState>('idle');
  const [name, setName] = useState('Brelm Agent');
  const started = useRef(false);

  useEffect(() => {
    // The badge shows the list the client page's rows show (one source), moved by the event and by
    // every read of the states.
    const unsubscribe = subscribeServiceStates((list) => setBadge(badgeFromServices(list)));
    const known = currentServiceStates();
    if (known) setBadge(badgeFromServices(known));
    const readStates = () => void readServiceStates();
    const unlisten: Array<Promise<() => void>> = [
      listen<ServiceInfoDto[]>('service_status_change', serviceStatesPushed),
      listen<unknown>('navigate-to-tab', (key) => {
        if (isPageKey(key)) {
          setPage(key);
          toast.info(`正在跳转到「${key}」页面`);
        } else {
          log('App', '未知的页面', key);
        }
      }),
      listen<unknown>('brelm://focus', () => log('App', '窗口获得焦点')),
      listen<unknown>('brelm://blur', () => log('App', '窗口失去焦点')),
    ];
    appName().then(setName, () => undefined);
    if (!started.current) {
      started.current = true;
      const reconnect = props.reconnectAtStart.current;
      props.reconnectAtStart.current = false;
      void mainWindowStart(reconnect);
    }
    void Promise.all(unlisten).then(readStates, readStates);
    const poll = window.setInterval(readStates, BADGE_POLL_MS);
    return () => {
      unsubscribe();
      window.clearInterval(poll);
      for (const p of unlisten) void p.then((f) => f());
    };
  }, [props.reconnectAtStart]);

  const Page = PAGES[page];
  const b = BADGE[badge];
  return (
    <Layout style={{ height: '100%' }} data-testid="main-window">
      <Layout.Header
        style={{ height: 48, lineHeight: '48px', padding: '0 16px', background: '#fff', borderBottom: '1px solid #f0f0f0', display: 'flex', alignItems: 'center', gap: 8 }}
      >
        <img src="icon.svg" alt="" width={24} height={24} />
        <span data-testid="app-name" style={{ fontWeight: 600 }}>{name}</span>
        <span style={{ flex: 1 }} />
        <span data-testid="badge" data-state={badge}>
          <Badge status={b.color === 'default' ? 'default' : b.color} text={b.text} />
        </span>
      </Layout.Header>
      <Layout>
        <Layout.Sider width={140} theme="light" style={{ borderRight: '1px solid #f0f0f0', height: '100%' }}>
          <Menu
            mode="inline"
            selectedKeys={[page]}
            onClick={(e) => setPage(e.key as PageKey)}
            items={MENU_ENTRIES.map((m) => ({ key: m.key, label: <span data-testid={`menu-${m.key}`}>{m.label}</span> }))}
          />
        </Layout.Sider>
        <Layout.Content style={{ overflow: 'auto', padding: 16 }} data-testid="page-area" data-page={page}>
          <Page key={page} navigate={setPage} />
        </Layout.Content>
      </Layout>
    </Layout>
  );
}
