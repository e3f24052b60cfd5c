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
    ['1,010', null, /ambiguo/], ['S/ 999,999', null, /ambiguo/], ['1.500', null, /ambiguo/], ['5.000', null, /ambiguo/],
    ['S/ 12.500', null, /ambiguo/], ['0.500', 0.5], ['1234.500', 1234.5], ['1.5000', 1.5],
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

test('lo que admite cada caja: la moneda de la orden, cantidades sin moneda ni signo', () => {
  const casos = [
    // an amount in the order's own currency
    ['moneda de la orden en soles', () => qz.leerMonto('S/ 15.5', 'SOLES'), 15.5],
    ['sin prefijo en soles', () => qz.leerMonto('15,5', 'PEN'), 15.5],
    ['dólares en una orden en soles', () => qz.leerMonto('US$ 15.5', 'SOLES'), null, /«US\$ 15\.5» está en dólares y la orden es en soles/],
    ['$ es dólares', () => qz.leerMonto('$ 15.5', 'PEN'), null, /en dólares/],
    ['soles en una orden en dólares', () => qz.leerMonto('S/ 15.5', 'DOLARES'), null, /está en soles y la orden es en dólares/],
    ['dólares en una orden en dólares', () => qz.leerMonto('USD 15.5', 'USD'), 15.5],
    ['negativo con moneda', () => qz.leerMonto('-US$ 2', 'USD'), -2],
    ['a qué pertenece la moneda', () => qz.leerNumero('US$ 5', { moneda: 'PEN', de: 'la venta' }), null, /y la venta es en soles/],
    ['monto nunca negativo', () => qz.leerNumero('-5', { moneda: 'PEN', negativo: false }), null, /«-5» no puede ser negativo/],
    ['cero no es negativo', () => qz.leerNumero('-0', { negativo: false }), 0],
    // quantities, weights, margins
    ['peso con coma decimal', () => qz.leerCantidad('12,5'), 12.5],
    ['medio kilo', () => qz.leerCantidad('0,5'), 0.5],
    ['margen con coma', () => qz.leerCantidad('0,30'), 0.3],
    ['cantidad con miles', () => qz.leerCantidad('1,250.5'), 1250.5],
    ['cantidad negativa', () => qz.leerCantidad('-5'), null, /«-5» no puede ser negativo/],
    ['cantidad vacía', () => qz.leerCantidad('  '), null, /^Ingrese una cantidad$/],
    ['cantidad ilegible', () => qz.leerCantidad('abc'), null, /«abc» no es un número válido/],
    ['cantidad con moneda', () => qz.leerCantidad('S/ 5'), null, /no lleva moneda/],
    ['vacío con su propio texto', () => qz.leerNumero('', { vacio: 'Ingrese el margen inicial' }), null, /^Ingrese el margen inicial$/],
  ];
  for (const [nombre, leer, valor, error] of casos) {
    const r = leer();
    if (valor === null) {
      assert.equal(r.ok, false, `${nombre}: no debía leerse (${JSON.stringify(r)})`);
      assert.match(r.error, error, nombre);
    } else {
      assert.equal(r.ok, true, `${nombre}: ${r.error}`);
      assert.equal(r.valor, valor, nombre);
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

test('decimalesDe cuenta los decimales como el programa y la base de datos, sobre el número escrito', () => {
  for (const [x, n] of [[1234567.89, 2], [1.005, 3], [0.00001, 5], [1e-12, 12], [0.0001, 4], [10, 0], [2.75, 2], [-0.3333, 4],
                        [99999999999.9999, 4], [1e21, 0]])
    assert.equal(qz.decimalesDe(x), n, String(x));
});

// The figure's rule is judged on the digits typed, never on the double they make, in the
// program's own words: the same refusals the interfaces give.
test('leerNumero cuenta los decimales y el tamaño sobre lo tecleado', () => {
  const casos = [
    ['5.0000000000000001', { decimales: 4, nombre: 'La cantidad del ítem 1' }, null, 'La cantidad del ítem 1 admite hasta 4 decimales'],
    ['99.999999999999999', { decimales: 2, nombre: 'El monto' }, null, 'El monto admite hasta 2 decimales'],
    ['0.125', { decimales: 2, nombre: 'El descuento' }, null, 'El descuento admite hasta 2 decimales'],
    ['3.752', { decimales: 3, marcaSolaDecimal: true }, '3.752', null],
    ['3.7520', { decimales: 3 }, '3.752', null],
    ['3.7512', { decimales: 3, nombre: 'El T.C.' }, null, 'El T.C. admite hasta 3 decimales'],
    ['1,010.50', { decimales: 2 }, '1010.5', null],
    ['0012.3456', { decimales: 4 }, '12.3456', null],
    ['99,999,999,999.9999', { decimales: 4 }, '99999999999.9999', null],
    ['100000000000', { decimales: 4, nombre: 'La cantidad' }, null,
      'La cantidad supera 99,999,999,999.9999, la mayor cifra que el sistema guarda exacta'],
    ['9,999,999,999,999.99', { decimales: 2 }, '9999999999999.99', null],
    ['10,000,000,000,000', { decimales: 2 }, null, '«10,000,000,000,000» supera 9,999,999,999,999.99, la mayor cifra que el sistema guarda exacta'],
    ['1e9', { decimales: 4 }, null, '«1e9» no es un monto válido'],
  ];
  for (const [texto, op, enviado, error] of casos) {
    const r = qz.leerNumero(texto, op);
    if (error) {
      assert.equal(r.ok, false, `${texto}: ${JSON.stringify(r)}`);
      assert.equal(r.error, error, texto);
    } else {
      assert.equal(r.ok, true, `${texto}: ${r.error}`);
      assert.equal(r.texto, enviado, texto);
      // What the page sends (JSON's shortest form of the number) is the figure typed.
      assert.equal(JSON.stringify(r.valor), enviado, texto);
    }
  }
  // A box named by its label keeps the rule's own words.
  assert.equal(qz.leerCantidad('1.00005', 4, 'La cantidad devuelta').error, 'La cantidad devuelta admite hasta 4 decimales');
  assert.equal(qz.leerCantidad('1.00005').error, '«1.00005» admite hasta 4 decimales');
});
