import { SyncOutlined } from '../lib/icons';
import { Card, Typography } from 'antd';
import { Button } from '../lib/antd';
import { useEffect, useState } from 'react';
import { appName, appVersion } from '../lib/bridge';
import { log } from '../lib/log';
import type { PageKey } from '../shell/pages';
import { checkForUpdates, UPDATES_OFF_TEXT } from '../updates/checkForUpdates';

export default function AboutPage(_props: { navigate: (page: PageKey) => void }) {
  const [name, setName] = useState('');
  const [version, setVersion] = useState('');
  const [checking, setChecking] = useState(false);
  const [updatesOff, setUpdatesOff] = useState(false);

  useEffect(() => {
    let live = true;
    appName()
      .then((n) => live && setName(n))
      .catch((e: unknown) => log('About', '读取应用名称失败', e));
    appVersion()
      .then((v) => live && setVersion(v))
      .catch((e: unknown) => log('About', '读取应用版本失败', e));
    return () => {
      live = false;
    };
  }, []);

  const check = async () => {
    setChecking(true);
    try {
      setUpdatesOff(!(await checkForUpdates(true)));
    } finally {
      setChecking(false);
    }
  };

  return (
    <div style={{ display: 'flex', justifyContent: 'center', paddingTop: 32 }} data-testid="page-about">
      <Card style={{ width: 360, textAlign: 'center' }}>
        <img src="icon.svg" alt="" width={72} height={72} />
        {/* Both lines take their room before the name and version arrive: the button below stays
            where it was drawn, so a press made as the page shows is not lost. */}
        <Typography.Title level={4} style={{ marginTop: 12, marginBottom: 4 }} data-testid="about-name">
          {name || '\u00a0'}
        </Typography.Title>
        <Typography.Text type="secondary" data-testid="about-version">
          {version ? `v${version}` : '\u00a0'}
        </Typography.Text>
        <Typography.Paragraph style={{ marginTop: 12 }}>跨平台 Agent 客户端</Typography.Paragraph>
        <Button type="primary" icon={<SyncOutlined />} loading={checking} onClick={check} data-testid="about-check-update">
          检查更新
        </Button>
        {updatesOff && (
          <Typography.Paragraph type="secondary" style={{ marginTop: 12, marginBottom: 0 }} data-testid="about-updates-off">
            {UPDATES_OFF_TEXT}
          </Typography.Paragraph>
        )}
      </Card>
    </div>
  );
}
