// What the page says when the download of a Node.js release fails. The back end's text stacks the
// lead-ins of each layer ("安装失败: 下载失败: SHASUMS256.txt: 无法连接到服务: error sending request
// for url (…): Couldn't connect to server"); the view already says that the install failed, so the
// line keeps the cause alone, in words: the network layer's own Chinese lead with the server's
// address, the checksum's kinds named, and anything else (already in words) as it came.

const LEAD_INS = /^(?:(?:安装失败|下载失败|Download failed|SHASUMS256\.txt)\s*[:：]\s*)+/;
const URL_IN = /\burl \(([^)]*)\)/;
const HAS_CHINESE = /[\u4e00-\u9fff]/;

function host(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

export function nodeDownloadFailure(text: string): string {
  const cause = text.replace(LEAD_INS, '').trim();
  if (cause === '') return '无法下载 Node.js（未知原因）';
  const where = URL_IN.exec(cause);
  const server = where ? `（${host(where[1])}）` : '';
  const status = /HTTP status (\d+)/.exec(cause);
  if (status) return `无法下载 Node.js：下载服务器返回了错误状态 HTTP ${status[1]}${server}`;
  if (/has no checksum for/.test(cause)) return '无法下载 Node.js：下载服务器的校验清单中没有这个版本的文件';
  if (/SHA-256 of .* does not match/.test(cause)) return '无法下载 Node.js：下载的文件校验不符，可能已损坏或被篡改';
  // The network layer's Chinese lead before its library's English detail.
  const lead = /^([^:：]+)[:：]\s/.exec(cause);
  if (lead && HAS_CHINESE.test(lead[1]) && !HAS_CHINESE.test(cause.slice(lead[0].length))) {
    return `无法下载 Node.js：${lead[1].replace(/服务/g, '下载服务器')}${server}`;
  }
  return cause;
}
