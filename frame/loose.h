// Loose values, dates, currency and rounding: the shared reading rules for rows and bodies.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/result.h"
#include "frame/value.h"

namespace qz {

std::string anyString(const Value& v);
std::string normalizeContacto(std::string_view s);
double anyFloat(const Value& v);
// anyFloat of a text value, given as anyString reads it.
double anyFloatText(std::string_view texto);
int64_t anyInt64(const Value& v);
bool anyBool(const Value& v);
// anyBool of a text value, given as anyString reads it.
bool anyBoolText(std::string_view texto);
// The nested object, also decoded from text; a new empty object otherwise.
Value jsonMap(const Value& v);
std::string detailString(const Row& row, std::string_view key);
bool detailBool(const Row& row, std::string_view key);

struct Fecha {
    int year = 0, month = 0, day = 0;
    bool operator==(const Fecha&) const = default;
};
Result<Fecha> parseFechaEntrada(std::string_view s);          // error "fecha inválida"
Result<std::pair<std::string, int>> fechaBD(std::string_view s);  // dd/mm/yyyy and the year
std::string monedaBD(std::string_view s);                      // "USD" or "PEN"
double mathRound2(double x);
// A money amount or quantity typed by a user: finite and within ±1e12. Anything else is an
// invalid input (no amount of the firm comes near it, and formatters stay exact below it).
bool montoAdmisible(double x);
// Whether a quantity or a price keeps to the decimals the kardex and the books hold: at most
// `decimales` decimals in the number as written, its shortest form that reads back as the same
// value (1,234,567.89 has two; 1.23456 has five; 1e-12 has twelve), never judged on a binary
// product. The database functions judge the same (quirsola_interno.exigir_decimales).
inline constexpr int kDecimalesCantidad = 4;
// Amounts of money (payments, adjustments) hold cents.
inline constexpr int kDecimalesMonto = 2;
bool conDecimales(double x, int decimales = kDecimalesCantidad);
// The decimals of x as written (above); 0 for whole numbers, -1 for what is not finite.
int decimalesEscritos(double x);
// x as written, in units of 10^-decimales (2.75 at four decimals is 27500); nothing when it has
// more decimals, is not finite or lies beyond 10^18 units.
std::optional<int64_t> unidadesDecimales(double x, int decimales);
// x as written rounded to `decimales` decimals, halves away from zero, in units of 10^-decimales
// (1.005 at two decimals is 101); nothing when it is not finite or lies beyond 10^18 units.
std::optional<int64_t> unidadesRedondeadas(double x, int decimales);
// The exchange rate keeps the official rate's three decimals (3.752).
inline constexpr int kDecimalesTipoCambio = 3;
// The largest figure the system keeps exactly with `decimales` decimals: fifteen digits in all
// (99,999,999,999.9999 for a quantity or a price, 9,999,999,999,999.99 for money), the most a
// double (every figure's column) carries to decimal and back unchanged; money that size stays
// under 2^53 cents, so its sums and balances stay exact to the cent.
double mayorCifra(int decimales);
// The same as the pages write it: "99,999,999,999.9999".
std::string mayorCifraTexto(int decimales);
// What keeps x (as written) from being a figure of `decimales` decimals, worded to follow its name
// ("La cantidad del ítem 2" + it): " admite hasta 4 decimales", " supera 99,999,999,999.9999, la
// mayor cifra que el sistema guarda exacta", " no es un número válido"; "" when it is one.
std::string faltaCifra(double x, int decimales);
// The words of a figure past that largest one, to follow its name: " supera 9,999,999,999,999.99,
// la mayor cifra que el sistema guarda exacta".
std::string superaMayorCifra(int decimales);
// The first number of a JSON text whose digits the double it reads as does not carry
// ("5.0000000000000001" reads as 5): every other number's shortest form, which the rules above
// read, is the very number written. Integers are looked at only with `enteros` (a reader that
// keeps them whole needs no double for them). Nothing when every number is exact.
std::optional<std::string> numeroInexacto(std::string_view json, bool enteros = true);
// The refusal of a body that carries such a number.
std::string faltaNumeroInexacto(std::string_view numero);
// A figure typed by a person, read by the rules of the pages' number reader (formularios.js
// `leerNumero`) for a figure without currency: blanks around it dropped; digits with "." and ",";
// when both appear the last one is the decimal mark and the other groups thousands by three; a
// lone mark is the decimal mark, but one before exactly three digits after one to three leading
// digits is ambiguous ("1,500") and refused unless `marcaSolaDecimal` (a rate is never thousands:
// "3.752"); several of the same mark group thousands. No sign, exponent, currency, or mark at
// either end. Its digits with "." as the decimal mark ("1010.50"), or nothing.
std::optional<std::string> cifraTecleada(std::string_view texto, bool marcaSolaDecimal = false);
// The product of figures, each as written, rounded to `decimales` decimals, halves away from zero,
// in units of 10^-decimales: 5 × 735.687 is 367844 cents, where the binary product's 3678.43499…
// prints 3678.43. Nothing when a factor is not finite or the result lies beyond 10^18 units.
std::optional<int64_t> productoRedondeado(std::initializer_list<double> factores, int decimales);
// A quantity as stored, with the decimals it has up to four, "." and no grouping: 8.0936, 0.0001,
// 10, -25.2049 (rounded as written past the fourth).
std::string cantidadTexto(double x);

// Text helpers shared by every subsystem.
bool isSpaceRune(char32_t c);                   // the white-space set of the loose values
bool soloASCII(std::string_view s);             // no byte above 0x7F
std::string trimSpace(std::string_view s);      // trims that set at both ends
std::vector<std::string> fieldsSpace(std::string_view s);  // words between runs of white space
std::string toUpperU(std::string_view s);       // Unicode simple upper-case mapping
std::string toLowerU(std::string_view s);       // Unicode simple lower-case mapping
std::string numberText(double x);               // shortest form, exponent from 1e6 up and below 1e-4
std::string numberPlain(double x);              // shortest digits, never an exponent
std::string fixedPoint(double x, int decimals); // round half to even on the exact binary value
// Decodes JSON with every number as a double (as rows arrive); duplicate keys: the later wins.
Result<Value> parseLoose(std::string_view text);
// Whether a JSON text must be repaired before a parser reads it as rows are read: invalid UTF-8
// (read as U+FFFD), a "-0" outside texts (a double keeps its sign), a surrogate escape (a lone one
// reads as U+FFFD). Database answers almost never need it, so the repair copy is rarely made.
bool looseTextNeedsRepair(std::string_view text);
std::string repairLooseText(std::string_view text);
// A valid UTF-8 copy: invalid sequences become U+FFFD.
std::string validUTF8(std::string_view s);
// Code points of a UTF-8 text (invalid bytes read as U+FFFD).
std::u32string decodeUTF8(std::string_view s);
std::string encodeUTF8(std::u32string_view s);
// Appends one code point as UTF-8 (a surrogate or a value past U+10FFFF as U+FFFD).
void appendUTF8(std::string& out, char32_t c);

}  // namespace qz
