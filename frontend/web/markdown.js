// Answers as Markdown: marked turns the model's text into HTML, DOMPurify keeps only harmless
// elements and attributes, highlight.js colours code blocks. Links open in a new tab and only
// for http, https and mailto; every code block gets a copy button that copies the code alone.
import { marked } from './lib/marked.js';
import DOMPurify from './lib/purify.js';
import hljs from './lib/highlight.js';
import { el } from './dom.js';
import { t } from './texte.js';

const ERLAUBTE_SCHEMATA = /^(https?:|mailto:)/i;

const parser = marked;
parser.setOptions({ gfm: true, breaks: false });

// Raw HTML in model text stays text: marked would pass it through, so it is escaped before
// sanitising, which then only has to guard the HTML marked itself writes.
parser.use({
  renderer: {
    html({ text }) {
      return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
    },
  },
});

const REINIGUNG = {
  ALLOWED_TAGS: [
    'a', 'p', 'br', 'hr', 'strong', 'em', 'del', 'code', 'pre', 'blockquote', 'ul', 'ol', 'li',
    'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'input', 'span',
  ],
  ALLOWED_ATTR: ['href', 'title', 'class', 'type', 'checked', 'disabled', 'align', 'start'],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
};

// A link whose scheme is not allowed loses its target; the rest open apart from the page.
function linksSichern(wurzel) {
  for (const a of wurzel.querySelectorAll('a')) {
    const ziel = a.getAttribute('href') || '';
    if (!ERLAUBTE_SCHEMATA.test(ziel)) {
      a.replaceWith(...a.childNodes);
      continue;
    }
    a.setAttribute('target', '_blank');
    a.setAttribute('rel', 'noopener noreferrer');
  }
}

async function kopieren(text, knopf) {
  try {
    await navigator.clipboard.writeText(text);
    knopf.textContent = t('md.kopiert');
  } catch {
    knopf.textContent = t('md.kopieren_fehler');
  }
  setTimeout(() => (knopf.textContent = t('md.kopieren')), 1500);
}

function codeBloeckeAufbauen(wurzel) {
  for (const pre of wurzel.querySelectorAll('pre')) {
    const code = pre.querySelector('code');
    if (!code) continue;
    // The code as written, without the line end the fence leaves behind.
    const roh = code.textContent.replace(/\n$/, '');
    const sprache = [...code.classList].find((k) => k.startsWith('language-'))?.slice(9);
    try {
      const farbig = sprache && hljs.getLanguage(sprache) ? hljs.highlight(roh, { language: sprache, ignoreIllegals: true }) : null;
      if (farbig) {
        // highlight.js escapes the code it colours; the result is sanitised once more all the same.
        code.innerHTML = DOMPurify.sanitize(farbig.value, { ALLOWED_TAGS: ['span'], ALLOWED_ATTR: ['class'] });
        code.classList.add('hljs');
      }
    } catch {
      /* unknown grammar: the block stays plain */
    }
    const knopf = el('button', { type: 'button', klasse: 'knopf still klein code-kopieren', 'data-code-kopieren': true }, t('md.kopieren'));
    knopf.addEventListener('click', () => kopieren(roh, knopf));
    const kopf = el('div', { klasse: 'code-kopf' }, el('span', { klasse: 'leise' }, sprache || ''), knopf);
    const rahmen = el('div', { klasse: 'code-block', 'data-code-block': true }, kopf);
    pre.replaceWith(rahmen);
    rahmen.append(pre);
  }
}

// Renders Markdown into `ziel`, replacing what it held. A block still open at the end of a
// streaming answer (an unclosed fence) renders as code until its closing line arrives.
export function markdownSetzen(ziel, text) {
  const html = DOMPurify.sanitize(parser.parse(text || '', { async: false }), REINIGUNG);
  const vorlage = document.createElement('template');
  vorlage.innerHTML = html;
  linksSichern(vorlage.content);
  for (const box of vorlage.content.querySelectorAll('input')) {
    if (box.type !== 'checkbox') box.remove();
    else box.disabled = true;
  }
  codeBloeckeAufbauen(vorlage.content);
  // The line breaks between blocks carry nothing once rendered.
  for (const k of [...vorlage.content.childNodes]) if (k.nodeType === Node.TEXT_NODE && !k.textContent.trim()) k.remove();
  ziel.replaceChildren(vorlage.content);
}
