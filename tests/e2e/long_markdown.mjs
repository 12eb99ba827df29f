// A long Markdown answer of the kinds a model writes (headings, paragraphs, lists, tables, code,
// math, quotes), made to a size, and cut into the pieces a model streams. Shared by the browser
// test of long answers and the page's measuring script in bench/.

const WORDS = ('the warranty covers parts and labour for two years from delivery while wear and ' +
  'misuse stay excluded unless the seller agreed otherwise in writing before the sale').split(' ');

function sentence(i, n) {
  const words = Array.from({ length: n }, (_, k) => WORDS[(i * 7 + k * 3) % WORDS.length]);
  words[0] = words[0][0].toUpperCase() + words[0].slice(1);
  return `${words.join(' ')}.`;
}

// Section i of the answer: one of several shapes, so every kind of block recurs.
function section(i) {
  const heading = `${i % 4 === 0 ? '##' : '###'} Part ${i + 1}\n\n`;
  switch (i % 6) {
    case 0:
      return `${heading}${sentence(i, 18)} ${sentence(i + 1, 14)} **Note ${i}:** see *below* and \`value_${i}\`.\n\n`;
    case 1:
      return `${heading}${Array.from({ length: 5 }, (_, k) => `- item ${i}.${k}: ${sentence(i + k, 8)}`).join('\n')}\n\n`;
    case 2:
      return `${heading}| part | months | note |\n|---|--:|---|\n${Array.from({ length: 6 }, (_, k) =>
        `| p${i}-${k} | ${k * 6} | ${sentence(k, 4)} |`).join('\n')}\n\n`;
    case 3:
      return `${heading}\`\`\`js\nfunction months${i}(years) {\n  // ${sentence(i, 6)}\n  return years * 12 + ${i};\n}\n\`\`\`\n\n`;
    case 4:
      return `${heading}Where $t_${i} = ${i}$ and\n\n$$m_{${i}} = \\frac{t}{12}$$\n\n${sentence(i, 12)}\n\n`;
    default:
      return `${heading}> ${sentence(i, 10)}\n> ${sentence(i + 2, 9)}\n\n1. ${sentence(i, 5)}\n2. ${sentence(i + 1, 5)}\n\n`;
  }
}

// An answer of at least `bytes` characters, ending with a line the tests look for.
export function longAnswer(bytes) {
  const parts = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const s = section(i);
    parts.push(s);
    size += s.length;
  }
  parts.push('The end of the long answer.');
  return { text: parts.join(''), sections: parts.length - 1 };
}

// The answer in pieces of about `size` characters, as a model streams tokens.
export function pieces(text, size) {
  const out = [];
  for (let at = 0; at < text.length; at += size) out.push(text.slice(at, at + size));
  return out;
}

// Records every long task of the page from its first script on, in window.longTasks as
// { start, ms }.
export function watchLongTasks(page) {
  return page.addInitScript(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longTasks.push({ start: e.startTime, ms: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  });
}
