// antd's settings for the whole page. Two-character buttons keep their text as written ("登录",
// not "登 录"); the dialogs' close button and the tabs' overflow button, named by their icon alone,
// get Chinese names (antd would say "Close", "ellipsis"). The dialogs opened through Modal's
// static methods render outside the page's tree, so they get the same settings through antd's
// holder.
import { ConfigProvider } from 'antd';
import type { ReactNode } from 'react';
import zhCN from 'antd/locale/zh_CN';
import { CLOSE_BUTTON } from '../lib/antd';
import { EllipsisOutlined } from '../lib/icons';

const MODAL = { closable: CLOSE_BUTTON };
const TABS = { more: { icon: <EllipsisOutlined label="更多" /> } };

export function PageConfig(props: { children: ReactNode }) {
  return (
    <ConfigProvider locale={zhCN} button={{ autoInsertSpace: false }} modal={MODAL} tabs={TABS}>
      {props.children}
    </ConfigProvider>
  );
}

export function installStaticHolder(): void {
  ConfigProvider.config({ holderRender: (children) => <PageConfig>{children}</PageConfig> });
}
