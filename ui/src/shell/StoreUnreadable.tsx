// What the window shows when the program cannot read the settings store: why, what to do (the
// command to run, ready to copy), and a retry. Never the first-run wizard: that would start the
// user's settings over, and every save would fail against the file the user cannot read.
import { Space, Typography } from 'antd';
import { Alert, Button, copyable } from '../lib/antd';
import { parseStoreFailure } from '../lib/storeFailure';

export default function StoreUnreadable(props: { text: string; onRetry: () => void }) {
  const failure = parseStoreFailure(props.text);
  return (
    <div style={{ height: '100%', overflow: 'auto', padding: 24 }}>
      <Alert
        data-testid="store-unreadable"
        type="error"
        showIcon
        message="设置文件无法读取"
        description={
          <Space direction="vertical" style={{ width: '100%' }}>
            <Typography.Text data-testid="store-unreadable-why">{failure.why}</Typography.Text>
            {failure.advice.map((line, i) => (
              <Typography.Text key={i}>{line}</Typography.Text>
            ))}
            {failure.commands.map((command, i) => (
              <Typography.Paragraph key={i} copyable={copyable({ text: command })} style={{ marginBottom: 0 }}>
                <code data-testid="store-unreadable-command">{command}</code>
              </Typography.Paragraph>
            ))}
            <Typography.Text type="secondary">设置文件保持原样，程序不会改写它。修复后点击「重试」继续。</Typography.Text>
            <Button type="primary" onClick={props.onRetry} data-testid="store-retry">
              重试
            </Button>
          </Space>
        }
      />
    </div>
  );
}
