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
    // A transfer cut off or stalled after connecting: its own lead-in, and npm's line that says so.
    ['与 npm registry 的连接在下载中途断开：npm error code ECONNRESET\nnpm error network aborted', '与 npm registry 的连接在下载中途断开：network aborted'],
    ['从 npm registry 下载停滞(长时间没有数据)：npm error code EIDLETIMEOUT\nnpm error Idle timeout reached for host `x:1`', '从 npm registry 下载停滞(长时间没有数据)：Idle timeout reached for host `x:1`'],
    // A full-width colon inside npm's own text is no lead-in.
    ['npm error EACCES: permission denied, mkdir /home/用户：甲\n', 'EACCES: permission denied, mkdir /home/用户：甲'],
    ['x'.repeat(500), `${'x'.repeat(239)}…`],
  ])('%#', (text, cause) => {
    expect(failureCause(text)).toBe(cause);
  });
});

// npm 11's own standard error at log level http (fetch retries 1, as the back end runs it), with
// the back end's lead-in and, where npm pack failed, its wrapping.
const HTTP_500 =
  'npm http fetch GET http://127.0.0.1:4873/pkg attempt 1 failed with 500\n' +
  'npm http fetch GET http://127.0.0.1:4873/pkg attempt 2 failed with 500\n' +
  'npm http fetch GET 500 http://127.0.0.1:4873/pkg 1054ms attempt #2 (cache skip)\n' +
  'npm error code E500\n' +
  'npm error 500 Internal Server Error - GET http://127.0.0.1:4873/pkg\n' +
  'npm error A complete log of this run can be found in: /home/u/.cache/npm/_logs/x-debug-0.log';

const UNREACHABLE =
  'npm http fetch GET http://127.0.0.1:9/pkg attempt 1 failed with ECONNREFUSED\n' +
  'npm http fetch GET http://127.0.0.1:9/pkg attempt 2 failed with ECONNREFUSED\n' +
  'npm error code ECONNREFUSED\n' +
  'npm error syscall connect\n' +
  'npm error errno ECONNREFUSED\n' +
  'npm error FetchError: request to http://127.0.0.1:9/pkg failed, reason: connect ECONNREFUSED 127.0.0.1:9\n' +
  'npm error     at ClientRequest.<anonymous> (/usr/lib/node_modules/npm/node_modules/minipass-fetch/lib/index.js:130:14)\n' +
  "npm error   code: 'ECONNREFUSED',\n" +
  'npm error }\n' +
  'npm error\n' +
  "npm error If you are behind a proxy, please make sure that the 'proxy' config is set properly.  See: 'npm help config'\n" +
  'npm error A complete log of this run can be found in: /home/u/.cache/npm/_logs/x-debug-0.log';

const NOT_FOUND =
  'npm http fetch GET 404 http://127.0.0.1:4873/nosuchpkg 40ms (cache skip)\n' +
  'npm error code E404\n' +
  'npm error 404 Not Found - GET http://127.0.0.1:4873/nosuchpkg - Not found\n' +
  'npm error 404\n' +
  "npm error 404  The requested resource 'nosuchpkg@*' could not be found or you do not have permission to access it.\n" +
  'npm error 404\n' +
  'npm error 404 Note that you can also install from a\n' +
  'npm error 404 tarball, folder, http url, or git url.\n' +
  'npm error A complete log of this run can be found in: /home/u/.cache/npm/_logs/x-debug-0.log';

const UNAUTHORIZED =
  'npm http fetch GET 401 http://127.0.0.1:4873/pkg 36ms (cache skip)\n' +
  'npm error code E401\n' +
  'npm error Incorrect or missing password.\n' +
  'npm error If you were trying to login, change your password, create an authentication token or enable two-factor authentication then that means you likely typed your password in incorrectly.\n' +
  'npm error A complete log of this run can be found in: /home/u/.cache/npm/_logs/x-debug-0.log';

const NO_SPACE =
  'npm http fetch GET 200 http://127.0.0.1:4873/pkg 77ms (cache updated)\n' +
  'npm warn tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write\n' +
  'npm http fetch GET 200 http://127.0.0.1:4873/pkg/-/pkg-2.0.0.tgz 251ms (cache miss)\n';

const packFailed = (lead: string, stderr: string) =>
  `${lead}：npm pack 失败 (package=pkg@2.0.0, code=Some(1)): stdout='' stderr='${stderr.trim()}'`;

describe('failureCause over npm at log level http', () => {
  it.each([
    ['500', packFailed('npm registry 服务出错', HTTP_500), 'npm registry 服务出错：500 Internal Server Error - GET http://127.0.0.1:4873/pkg'],
    [
      'unreachable',
      packFailed('无法连接 npm registry', UNREACHABLE),
      '无法连接 npm registry：FetchError: request to http://127.0.0.1:9/pkg failed, reason: connect ECONNREFUSED 127.0.0.1:9',
    ],
    ['404', packFailed('npm registry 中没有这个包', NOT_FOUND), 'npm registry 中没有这个包：404 Not Found - GET http://127.0.0.1:4873/nosuchpkg - Not found'],
    ['401', packFailed('npm registry 拒绝了访问凭据', UNAUTHORIZED), 'npm registry 拒绝了访问凭据：Incorrect or missing password.'],
    // npm exits 0 after it: the back end names the line.
    ['ENOSPC', '磁盘空间不足：npm warn tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write', '磁盘空间不足：tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write'],
    // A global tool's failure as the dependencies page gets it, npm's whole output after the lead-in.
    ['global 500', `安装失败: 安装失败: npm registry 服务出错：${HTTP_500}`, '安装失败: 安装失败: npm registry 服务出错：500 Internal Server Error - GET http://127.0.0.1:4873/pkg'],
    ['global ENOSPC in full output', `磁盘空间不足：${NO_SPACE}`, '磁盘空间不足：tar TAR_ENTRY_ERROR ENOSPC: no space left on device, write'],
  ])('%s', (_what, text, cause) => {
    expect(failureCause(text)).toBe(cause);
    expect(failureCause(text)).not.toMatch(/npm http|attempt \d/);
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
