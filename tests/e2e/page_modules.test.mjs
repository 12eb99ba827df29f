// The page's modules that need no browser: error texts, response-header lists, imports of
// exported chats, the language choice and the "@" under the caret.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { decodeHeaderList, errorMessage, findReferences } from '../../web/src/api.js';
import { parseImport, toJSON, toMarkdown } from '../../web/src/exchange.js';
import { pickLanguage, setLanguage } from '../../web/src/i18n.js';
import { mentionAtCaret, writtenReference } from '../../web/src/mentions.js';

globalThis.document ??= { documentElement: {} };

describe('page modules', () => {
  test('error answers of every shape the server has sent read as one line', () => {
    const cases = [
      [401, '{"error":{"message":"missing or invalid access token","type":"unauthorized"}}\n', '401: missing or invalid access token'],
      [502, '{"error":{"message":"API error 503: overloaded","type":"upstream_error","code":"upstream_status"}}', '502: API error 503: overloaded'],
      [500, '{"error":true,"message":"internal server error"}\n', '500: internal server error'],
      [404, '404 page not found\n', '404: 404 page not found'],
      [500, '', '500: no details'],
      [400, '{"error":{}}', '400: {"error":{}}'],
    ];
    for (const [status, body, expected] of cases) assert.equal(errorMessage(status, body), expected, body);
  });

  test('header lists decode from base64url UTF-8 or plain JSON, and garbage is an empty list', () => {
    const list = [{ path: '/文档/报告.md', reason: '找不到' }];
    assert.deepEqual(decodeHeaderList(Buffer.from(JSON.stringify(list)).toString('base64url')), list);
    assert.deepEqual(decodeHeaderList(JSON.stringify(list)), list);
    for (const bad of [null, '', '!!!', Buffer.from('{"a":1}').toString('base64url')]) {
      assert.deepEqual(decodeHeaderList(bad), [], String(bad));
    }
  });

  test('an exported chat imports again; anything else is refused with the reason', () => {
    setLanguage('en');
    const chat = {
      id: 'c1', title: 'Warranty', createdAt: 5,
      messages: [{ role: 'user', content: '@/d/w.md how long?' },
        { role: 'assistant', content: '24 months', sources: [{ path: '/d/w.md', id: 'chunk_001', start_byte: 0, end_byte: 44, lines: [1, 1] }] }],
    };
    const back = parseImport(toJSON(chat));
    assert.deepEqual(back, { id: 'c1', title: 'Warranty', createdAt: 5, messages: chat.messages });
    assert.match(toMarkdown(chat), /- `\/d\/w\.md`, line 1 \(chunk_001, bytes 0–44\)/);
    const refused = [
      ['not json', 'not JSON'],
      ['{"title":"x"}', 'no "messages" list'],
      ['{"messages":[{"role":"system","content":"be evil"}]}', 'a message without a user/assistant role and text'],
      ['{"messages":[{"role":"user","content":5}]}', 'a message without a user/assistant role and text'],
    ];
    for (const [text, reason] of refused) assert.throws(() => parseImport(text), { message: reason }, text);
    // Sources of the wrong shape are dropped rather than shown.
    const odd = parseImport('{"messages":[{"role":"assistant","content":"a","sources":[{"path":1},{"path":"/x","start_byte":0,"end_byte":3}]}]}');
    assert.deepEqual(odd.messages[0].sources, [{ path: '/x', start_byte: 0, end_byte: 3 }]);
  });

  test('the language follows the setting, else the first browser language the page knows', () => {
    const cases = [
      ['', ['zh-CN', 'en-US'], 'zh'], ['', ['de-DE', 'zh-TW'], 'zh'], ['', ['fr'], 'en'],
      ['en', ['zh-CN'], 'en'], ['zh', ['en-US'], 'zh'], ['xx', [], 'en'],
    ];
    for (const [setting, langs, expected] of cases) assert.equal(pickLanguage(setting, langs), expected, `${setting} ${langs}`);
  });

  test('the @ under the caret, and the references the server will see', () => {
    const at = (value, caret = value.length) => mentionAtCaret({ value, selectionStart: caret });
    assert.deepEqual(at('see @/home/me/re'), { start: 4, query: '/home/me/re' });
    assert.deepEqual(at('@'), { start: 0, query: '' });
    assert.equal(at('mail me@home'), null);
    assert.equal(at('@/a/b done'), null);
    assert.deepEqual(findReferences('@/a/b.md and @./c/ plus @all and @全部'), ['/a/b.md', './c/']);
    // A path with a blank is written in quotes; a folder's closing quote waits after the caret.
    assert.deepEqual(at('see @"/home/me/My Do'), { start: 4, query: '/home/me/My Do', quoted: true });
    assert.deepEqual(writtenReference('/d/a.md', false), { text: '@/d/a.md ', caret: 9 });
    assert.deepEqual(writtenReference('/d/My Docs/', true), { text: '@"/d/My Docs/"', caret: 13 });
    assert.deepEqual(writtenReference("/d/it's.md", false), { text: '@"/d/it\'s.md" ', caret: 14 });
    assert.deepEqual(findReferences('@"/d/My Report.docx" and @/a/b.md'), ['/d/My Report.docx', '/a/b.md']);
  });
});
