// The plan page client's pure calculations, loaded as a module outside a browser page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { join, dirname } from 'node:path';

const require = createRequire(import.meta.url);
const r = require(join(dirname(fileURLToPath(import.meta.url)), '../../src/mein_plan/mein-plan.js'));

test('exports only the calculations', () => {
  assert.deepEqual(Object.keys(r).sort(), ['bytes', 'dauerText', 'dauerTicks', 'falten', 'logBereich', 'logSkala',
    'logTicks', 'prozent', 'schritt', 'skala', 'stapeln', 'teilung', 'zahlGenau', 'zahlKurz', 'zeitleiste']);
});

test('axis steps', () => {
  assert.deepEqual(r.teilung(0), { oben: 1, ticks: [0, 1], schritt: 1 });
  assert.deepEqual(r.teilung(7, 4).ticks, [0, 2, 4, 6, 8]);
  assert.equal(r.teilung(7, 4).oben, 8);
  assert.equal(r.teilung(1000, 4).oben, 1000);
  for (const [roh, schritt] of [[0.3, 0.5], [1, 1], [1.5, 2], [2.2, 2.5], [3, 5], [7, 10], [140, 200], [-1, 1], [Infinity, 1]])
    assert.equal(r.schritt(roh), schritt, String(roh));
});

test('log ranges and ticks', () => {
  assert.deepEqual(r.logBereich([]), [1, 10]);
  assert.deepEqual(r.logBereich([0, -3, 250, 4000]), [100, 10000]);
  assert.deepEqual(r.logBereich([5, 5]), [1, 10]);
  assert.deepEqual(r.logTicks(100, 10000), [100, 1000, 10000]);
  assert.deepEqual(r.dauerTicks(1000, 3600000), [1000, 10000, 60000, 600000, 3600000]);
  const y = r.logSkala(10, 1000, 100, 0);
  assert.equal(y(10), 100);
  assert.equal(y(1), 100, 'below the range sits on its start');
  assert.equal(y(100), 50);
});

test('stacking leaves out hidden and negative values', () => {
  const reihen = [{ id: 'a', werte: [1, -2, 3] }, { id: 'b', werte: [4, 5, undefined] }];
  const s = r.stapeln(reihen, (id) => id !== 'x');
  assert.deepEqual(s.summen, [5, 5, 3]);
  assert.equal(s.max, 5);
  assert.deepEqual(s.stapel[0][1], { id: 'b', unten: 1, oben: 5, wert: 4 });
  assert.deepEqual(r.stapeln(reihen, (id) => id === 'b').summen, [4, 5, 0]);
});

test('folding keeps five series and sums the rest', () => {
  const reihen = Array.from({ length: 7 }, (_, i) => ({ id: 'r' + i, name: 'R' + i, werte: [i, 1], versch: [1, 0] }));
  const f = r.falten(reihen, 5, 'Weitere');
  assert.equal(f.length, 6);
  assert.deepEqual(f.map((x) => x.platz), ['r1', 'r2', 'r3', 'r4', 'r5', 'rw']);
  assert.deepEqual(f[5].werte, [11, 2]);
  assert.deepEqual(f[5].versch, [2, 0]);
  assert.deepEqual(f[5].namen, ['R5', 'R6']);
  const leer = reihen.slice(0, 5).concat([{ id: 'x', werte: [0, 0] }, { id: 'y', werte: [0, 0] }]);
  assert.equal(r.falten(leer, 5, 'Weitere').length, 5, 'nothing above 0: no extra series');
});

test('round timeline', () => {
  assert.deepEqual(r.zeitleiste([1, 3], 100, 10), [{ x: 0, breite: 30 }, { x: 30, breite: 70 }]);
  assert.deepEqual(r.zeitleiste([0, -5], 100, 10), [{ x: 0, breite: 50 }, { x: 50, breite: 50 }]);
  assert.deepEqual(r.zeitleiste([5, 5], 10, 10), [{ x: 0, breite: 5 }, { x: 5, breite: 5 }]);
});

test('formats', () => {
  assert.equal(r.dauerText(3600000, 'de'), '1 h');
  assert.equal(r.dauerText(90061000, 'de'), '1 Tg 1 h');
  assert.equal(r.dauerText(90061000, 'en'), '1 d 1 h');
  assert.equal(r.dauerText(1500, 'de'), '1,5 s');
  assert.equal(r.dauerText(90000, 'de'), '2 min');
  assert.equal(r.zahlKurz(9999, 'de'), '9.999');
  assert.equal(r.zahlKurz(1234567, 'en'), '1.2M');
  assert.match(r.zahlKurz(1234567, 'de'), /^1,2\sMio\.$/);
  assert.equal(r.prozent(1, 0, 'de'), '0 %');
  assert.equal(r.prozent(1, 400, 'en'), '0.3 %');
  assert.equal(r.bytes(2048, 'de'), '2 KB');
});
