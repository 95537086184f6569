// A settings store the program cannot read, as the page shows it. The program's text is why on its
// first line, then what is wrong and what to do, and each command to run on a line of its own that
// begins with "$ " (store_access.hpp, store_failure_text). The user's settings stay as they are:
// the page never starts the first-run wizard over a store it cannot read.

export type StoreFailure = {
  /** Why the store cannot be read (the file or folder and the system's reason). */
  why: string;
  /** What is wrong and what to do, one sentence a line. */
  advice: string[];
  /** Commands for a terminal, shown apart so they can be copied whole. */
  commands: string[];
};

export function parseStoreFailure(text: string): StoreFailure {
  const lines = text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');
  // A prompt alone ("$") is a command line with nothing to run.
  const isCommand = (line: string) => line === '$' || line.startsWith('$ ');
  const words = lines.filter((line) => !isCommand(line));
  return {
    why: words[0] ?? '',
    advice: words.slice(1),
    commands: lines
      .filter(isCommand)
      .map((line) => line.slice(1).trim())
      .filter((command) => command !== ''),
  };
}
