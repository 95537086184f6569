import { FolderOpenOutlined, ReloadOutlined, SearchOutlined } from '../lib/icons';
import { Space, Tabs, Typography } from 'antd';
import { Button, Input, InputNumber } from '../lib/antd';
import { useCallback, useEffect, useMemo, useState } from 'react';
import type { CSSProperties } from 'react';
import { call } from '../lib/commands';
import { errorMessage } from '../lib/errors';
import { log } from '../lib/log';
import type { PageKey } from '../shell/pages';
import { effectiveLogCount, filterLogLines, LEVEL_COLOURS, parseLogLine } from './logLine';

const PANEL: CSSProperties = {
  background: '#1e1e1e',
  color: '#d4d4d4',
  fontFamily: 'Menlo, Consolas, "DejaVu Sans Mono", monospace',
  fontSize: 12,
  lineHeight: 1.6,
  padding: 12,
  borderRadius: 6,
  height: 'calc(100vh - 260px)',
  minHeight: 200,
  overflow: 'auto',
  whiteSpace: 'pre-wrap',
  wordBreak: 'break-all',
};

function LogLine({ line }: { line: string }) {
  const parsed = parseLogLine(line);
  return (
    <div data-testid="log-line">
      {parsed.timestamp && <span style={{ color: '#8c8c8c' }}>{`[${parsed.timestamp}] `}</span>}
      {parsed.level && <span style={{ color: LEVEL_COLOURS[parsed.level], fontWeight: 600 }}>{`${parsed.level} `}</span>}
      <span>{parsed.text}</span>
    </div>
  );
}

function BackendLogs() {
  const [entry, setEntry] = useState<number | null>(200);
  const [lines, setLines] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [search, setSearch] = useState('');
  const count = effectiveLogCount(entry);

  const load = useCallback(async (n: number, isLive: () => boolean = () => true) => {
    setLoading(true);
    try {
      const answer = await call('read_logs', { count: n });
      if (!isLive()) return;
      setLines(Array.isArray(answer) ? answer.map(String) : []);
      setError(null);
    } catch (e) {
      if (!isLive()) return;
      setError(errorMessage(e, '加载失败'));
    } finally {
      if (isLive()) setLoading(false);
    }
  }, []);

  useEffect(() => {
    let live = true;
    void load(count, () => live);
    return () => {
      live = false;
    };
  }, [count, load]);

  const shown = useMemo(() => filterLogLines(lines, search), [lines, search]);

  const openFolder = () => {
    call('open_log_directory').catch((e: unknown) => log('Logs', '打开日志目录失败', e));
  };

  return (
    <Space direction="vertical" style={{ width: '100%' }}>
      <Space wrap>
        <span>显示最近</span>
        {/* Once the entry is left, it shows the number of lines asked for (7 asks for 50). */}
        <InputNumber
          min={0}
          max={1000}
          step={50}
          value={entry}
          onChange={(v) => setEntry(v)}
          onBlur={() => setEntry(count)}
          onPressEnter={() => setEntry(count)}
          data-testid="logs-count"
        />
        <span>行</span>
        <Input
          allowClear
          prefix={<SearchOutlined />}
          placeholder="搜索"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          style={{ width: 200 }}
          data-testid="logs-search"
        />
        <Typography.Text type="secondary" data-testid="logs-shown">{`${shown.length} 条`}</Typography.Text>
        <Button icon={<ReloadOutlined spin={loading} />} onClick={() => void load(count)} data-testid="logs-refresh">
          刷新
        </Button>
        <Button icon={<FolderOpenOutlined />} onClick={openFolder} data-testid="logs-open-dir">
          打开目录
        </Button>
      </Space>
      {error && (
        <Typography.Text type="danger" data-testid="logs-error">
          {error}
        </Typography.Text>
      )}
      <div style={PANEL} data-testid="logs-panel">
        {shown.length === 0 ? (
          <div style={{ color: '#8c8c8c' }}>{search.trim() ? '没有匹配的日志' : '暂无日志'}</div>
        ) : (
          shown.map((line, i) => <LogLine key={i} line={line} />)
        )}
      </div>
    </Space>
  );
}

// Nothing in the program writes operation logs yet; the tab says so.
function OperationLogs() {
  return (
    <div style={PANEL}>
      <div style={{ color: '#8c8c8c' }}>暂无日志</div>
    </div>
  );
}

export default function LogsPage(_props: { navigate: (page: PageKey) => void }) {
  return (
    <div data-testid="page-logs">
      <Tabs
        destroyInactiveTabPane
        items={[
          { key: 'operation', label: <span data-testid="logs-tab-operation">操作日志</span>, children: <OperationLogs /> },
          { key: 'backend', label: <span data-testid="logs-tab-backend">后端日志</span>, children: <BackendLogs /> },
        ]}
      />
    </div>
  );
}
