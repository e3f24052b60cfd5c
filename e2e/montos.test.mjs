// The pages' one reader of typed amounts and their form keys, run in node on the very script the
// program puts in every page (no browser, no stack).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';
import { webcrypto } from 'node:crypto';

function cargar(crypto = webcrypto) {
  const raiz = { crypto, console };
  vm.runInNewContext(fs.readFileSync(new URL('../assets/scripts/formularios.js', import.meta.url), 'utf8'),
    { window: raiz, globalThis: raiz, Uint8Array, Promise });
  return raiz.qzFormularios;
}
const qz = cargar();

test('leerMonto lee los montos como las páginas los muestran y rechaza lo dudoso', () => {
  const casos = [
    // as the pages show them
    ['1,010.00', 1010], ['1010.00', 1010], ['1010,50', 1010.5], ['S/ 1,010.00', 1010], ['S/1,010.00', 1010],
    ['S/. 13,371.76', 13371.76], ['US$ 1,770.00', 1770], ['$ 5.5', 5.5], ['USD 20', 20], ['2,124.00', 2124],
    // plain numbers and the other conventions
    ['0', 0], ['100', 100], ['  42  ', 42], ['1.5', 1.5], ['0,125', 0.125], ['1234,567', 1234.567],
    ['1.010,50', 1010.5], ['1.234.567,89', 1234567.89], ['1,234,567', 1234567], ['1.234.567', 1234567],
    ['-5', -5], ['-S/ 1,000.00', -1000], ['S/\u00a01,010.00', 1010],
    // ambiguous: could be 1010 or 1.01
    ['1,010', null, /ambiguo/], ['S/ 999,999', null, /ambiguo/],
    // not amounts
    ['', null, /Ingrese un monto/], ['   ', null, /Ingrese un monto/], ['12abc', null, /no es un monto válido/],
    ['1,2,3', null, /no es un monto válido/], ['abc', null, /no es un monto válido/], ['1.2.3', null, /no es un monto válido/],
    ['1,010.00.5', null, /no es un monto válido/], ['1.010,5,0', null, /no es un monto válido/],
    ['10,00.5', null, /no es un monto válido/], ['1e3', null, /no es un monto válido/], ['12.', null, /no es un monto válido/],
    ['.5', null, /no es un monto válido/], ['S/', null, /no es un monto válido/], ['--5', null, /no es un monto válido/],
    ['0x10', null, /no es un monto válido/], ['Infinity', null, /no es un monto válido/],
  ];
  for (const [texto, valor, error] of casos) {
    const r = qz.leerMonto(texto);
    if (valor === null) {
      assert.equal(r.ok, false, `«${texto}» no debía leerse (${JSON.stringify(r)})`);
      assert.match(r.error, error, `«${texto}»`);
    } else {
      assert.equal(r.ok, true, `«${texto}»: ${r.error}`);
      assert.equal(r.valor, valor, `«${texto}»`);
    }
  }
});

test('la clave de un formulario dura hasta que se guarda y tiene la forma convenida', () => {
  const forma = /^[A-Za-z0-9_-]{16,64}$/;
  for (const crypto of [webcrypto, { getRandomValues: (b) => webcrypto.getRandomValues(b) }]) {
    const { formulario } = cargar(crypto);
    const f = formulario();
    const primera = f.clave();
    assert.match(primera, forma);
    assert.equal(f.clave(), primera, 'la misma clave en cada reintento');
    f.renovar();
    assert.match(f.clave(), forma);
    assert.notEqual(f.clave(), primera, 'una clave nueva tras un guardado');
  }
});

test('bytesUTF8 cuenta como la base de datos', () => {
  for (const [texto, n] of [['', 0], ['ABC', 3], ['ÁÉÍ', 6], ['—', 3], ['😀', 4], ['A😀Ñ', 7]])
    assert.equal(qz.bytesUTF8(texto), n, texto);
});
