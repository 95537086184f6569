// Why an address or a folder could not be opened, in the page's words. The back end answers with
// the opener program's name and the system's reason ("xdg-open: Failed to execute child process
// “xdg-open” (No such file or directory)", "xdg-open exited with code 3"), after the log folder's
// own lead-in when it was the folder.

const LEAD = /^Failed to open log directory: /;
const NOT_STARTED = /^(\S+): Failed to execute child process\b[^(]*\(([^)]*)\)/;
const EXITED = /^(\S+) exited with code (\d+)$/;

export function openFailureReason(text: string): string {
  const message = text.replace(LEAD, '');
  const notStarted = NOT_STARTED.exec(message);
  if (notStarted) {
    return notStarted[2] === 'No such file or directory'
      ? `系统中没有打开程序 ${notStarted[1]}（可安装 xdg-utils）`
      : `无法启动打开程序 ${notStarted[1]}（${notStarted[2]}）`;
  }
  const exited = EXITED.exec(message);
  if (exited) return `打开程序 ${exited[1]} 未能打开（返回码 ${exited[2]}）`;
  return message || '未知原因';
}
