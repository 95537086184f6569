// The main window: header with name and service badge, the page menu, and the current page.
import { Badge, Layout, Menu } from 'antd';
import { useEffect, useRef, useState, type MutableRefObject } from 'react';
import { watchActivity } from '../lib/activity';
import { appName, listen } from '../lib/bridge';
import { log } from '../lib/log';
import { useServiceStates } from '../lib/serviceStates';
import { toast } from '../lib/toast';
import AboutPage from '../pages/AboutPage';
import ClientPage from '../pages/ClientPage';
import DependenciesPage from '../pages/DependenciesPage';
import LogsPage from '../pages/LogsPage';
import SettingsPage from '../pages/SettingsPage';
import { BADGE, badgeFromServices, type BadgeState } from './badge';
import { MENU_ENTRIES, isPageKey, type PageKey } from './pages';
import { mainWindowStart } from './startup';

const PAGES: Record<PageKey, (props: { navigate: (page: PageKey) => void }) => JSX.Element> = {
  client: ClientPage,
  settings: SettingsPage,
  dependencies: DependenciesPage,
  about: AboutPage,
  logs: LogsPage,
};

export default function MainWindow(props: { reconnectAtStart: MutableRefObject<boolean> }) {
  const [page, setPage] = useState<PageKey>('client');
  // The badge shows the list the client page's rows show (one source), kept fresh while the window
  // is open; 'idle' until the first list is known.
  const services = useServiceStates();
  const badge: BadgeState = services ? badgeFromServices(services) : 'idle';
  const [name, setName] = useState('Brelm Agent');
  const started = useRef(false);

  useEffect(() => {
    const unlisten: Array<Promise<() => void>> = [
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
    // What the program is doing (installs, restarts) is known before any page asks.
    void watchActivity();
    if (!started.current) {
      started.current = true;
      const reconnect = props.reconnectAtStart.current;
      props.reconnectAtStart.current = false;
      void mainWindowStart(reconnect);
    }
    return () => {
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
          {/* The sider draws the one border line, the window's full height; the menu's own ends below its last entry. */}
          <Menu
            style={{ borderInlineEnd: 'none' }}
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
