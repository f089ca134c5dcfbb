// Torrent names, file names and paths come from outside (metainfo files, magnet links, peers) and
// must reach the document as text only: no source module may hand a string to the HTML parser.
// Views render through Preact's text nodes and attributes; this guards every view, present and
// future, against the few ways around that.
import { describe, expect, it } from 'vitest';

const sources = import.meta.glob('../src/**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true }) as Record<
  string,
  string
>;

const htmlSinks = [
  /dangerouslySetInnerHTML/,
  /\.innerHTML\s*[+]?=/,
  /\.outerHTML\s*[+]?=/,
  /insertAdjacentHTML\s*\(/,
  /document\.write(ln)?\s*\(/,
  /createContextualFragment\s*\(/,
  /DOMParser\s*\(/,
  /srcdoc/,
];

describe('outside text', () => {
  it('never reaches an HTML parser in any interface module', () => {
    const files = Object.keys(sources);
    expect(files.length).toBeGreaterThan(5);
    const offending = files.flatMap((f) =>
      htmlSinks.filter((sink) => sink.test(sources[f]!)).map((sink) => `${f}: ${sink.source}`),
    );
    expect(offending).toEqual([]);
  });
});
