import { describe, expect, it } from 'vitest';
import { classifyNoteLines, showsGenericNotes, splitBold } from './releaseNotes';

describe('showsGenericNotes', () => {
  it.each([
    ['', true],
    ['   \n ', true],
    [null, true],
    ['Download brelm-agent_0.2.0_x64.msi', true],
    ['请在 Assets 中下载安装包', true],
    ['see brelm_0.2.0_amd64.deb', true],
    ['brelm.AppImage', true],
    ['### 新功能\n- 更快的启动', false],
  ])('%j -> %s', (notes, generic) => {
    expect(showsGenericNotes(notes)).toBe(generic);
  });
});

describe('classifyNoteLines', () => {
  it('classifies trimmed lines and skips empty ones', () => {
    expect(classifyNoteLines('### 新功能\n\n  - 支持 **扫码**  \r\n普通说明\n-no space\n###no space')).toEqual([
      { kind: 'heading', text: '新功能' },
      { kind: 'bullet', text: '支持 **扫码**' },
      { kind: 'paragraph', text: '普通说明' },
      { kind: 'paragraph', text: '-no space' },
      { kind: 'paragraph', text: '###no space' },
    ]);
  });

  it.each([
    ['plain', [{ text: 'plain', bold: false }]],
    ['a **b** c', [{ text: 'a ', bold: false }, { text: 'b', bold: true }, { text: ' c', bold: false }]],
    ['**x****y**', [{ text: 'x', bold: true }, { text: 'y', bold: true }]],
    ['open **only', [{ text: 'open **only', bold: false }]],
    ['<img src=x onerror=alert(1)>', [{ text: '<img src=x onerror=alert(1)>', bold: false }]],
  ])('bold runs of %j', (text, runs) => {
    expect(splitBold(text)).toEqual(runs);
  });
});
