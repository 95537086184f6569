import { describe, expect, it } from 'vitest';
import { failureCause, installFailureLine } from './installFailure';

const PACK_404 =
  "npm pack 失败 (package=brelmcode, code=Some(1)): stdout='' stderr='npm error code E404\n" +
  'npm error 404 Not Found - GET http://127.0.0.1:4873/brelmcode - no such package available\n' +
  'npm error 404\n' +
  "npm error 404  'brelmcode@*' is not in this registry.\n" +
  'npm error 404\n' +
  'npm error 404 Note that you can also install from a\n' +
  'npm error 404 tarball, folder, http url, or git url.\n' +
  "npm error A complete log of this run can be found in: /home/u/.cache/npm/_logs/x.log'";

const REFUSED =
  'npm error code ECONNREFUSED\n' +
  'npm error syscall connect\n' +
  'npm error errno ECONNREFUSED\n' +
  'npm error FetchError: request to http://127.0.0.1:9/brelmcode failed, reason: connect ECONNREFUSED 127.0.0.1:9\n';

describe('failureCause', () => {
  it.each([
    [PACK_404, '404 Not Found - GET http://127.0.0.1:4873/brelmcode - no such package available'],
    [REFUSED, 'FetchError: request to http://127.0.0.1:9/brelmcode failed, reason: connect ECONNREFUSED 127.0.0.1:9'],
    ['npm pack 超时(60s)', 'npm pack 超时(60s)'],
    ['npm error code EACCES\nnpm error permission denied, mkdir /x\n', 'permission denied, mkdir /x'],
    ['', ''],
    // The back end's lead-in stays in front of npm's line.
    [`npm registry 中没有这个包：${PACK_404}`, 'npm registry 中没有这个包：404 Not Found - GET http://127.0.0.1:4873/brelmcode - no such package available'],
    [`无法连接 npm registry：${REFUSED}`, '无法连接 npm registry：FetchError: request to http://127.0.0.1:9/brelmcode failed, reason: connect ECONNREFUSED 127.0.0.1:9'],
    ['磁盘空间不足：', '磁盘空间不足'],
    // A full-width colon inside npm's own text is no lead-in.
    ['npm error EACCES: permission denied, mkdir /home/用户：甲\n', 'EACCES: permission denied, mkdir /home/用户：甲'],
    ['x'.repeat(500), `${'x'.repeat(239)}…`],
  ])('%#', (text, cause) => {
    expect(failureCause(text)).toBe(cause);
  });
});

describe('installFailureLine', () => {
  it('names the package and the cause on one line', () => {
    const line = installFailureLine('Agent 引擎', 'brelmcode', PACK_404);
    expect(line).toBe(
      'Agent 引擎 (brelmcode) 安装失败: 404 Not Found - GET http://127.0.0.1:4873/brelmcode - no such package available',
    );
    expect(line).not.toContain('\n');
  });
  it('keeps the kind of failure the back end names before npm\'s text', () => {
    expect(installFailureLine('Agent 引擎', 'brelmcode', `npm registry 中没有这个包：${PACK_404}`)).toBe(
      'Agent 引擎 (brelmcode) 安装失败: npm registry 中没有这个包：404 Not Found - GET http://127.0.0.1:4873/brelmcode - no such package available',
    );
  });
  it('says so when there is no cause', () => {
    expect(installFailureLine('文件服务', 'brelm-file-server', '')).toBe('文件服务 (brelm-file-server) 安装失败: 未知原因');
  });
});
