// What every page that writes shares: the submission key of a form, the write that carries it,
// the button that takes one press per write, and the one reader of the numbers typed in any box.
(function (raiz) {
  "use strict";

  // Said when the request went out and no readable answer came back: the write may be stored, and a
  // blind retry could store it twice, so the user looks before trying again.
  var QUIZA_GUARDADO = "No se recibió la respuesta del servidor: la operación puede haberse guardado. " +
    "Revise la lista antes de reintentar.";
  var PROCESANDO = "Procesando…";
  // Said when the session ended before the write (signed out in another tab, account blocked).
  var SESION_TERMINADA = "Su sesión terminó: vuelva a ingresar";

  // A key made when the form is filled and kept across its retries, so a repeated submission of the
  // same form is recognised as the same write.
  function nuevaClave() {
    var c = raiz.crypto;
    if (c && typeof c.randomUUID === "function") return c.randomUUID();
    var bytes = new Uint8Array(16);
    c.getRandomValues(bytes);
    var hex = "";
    for (var i = 0; i < bytes.length; i++) hex += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
    return hex;
  }

  // The key of one form: the same while the form sends the same thing, answered or not, and new
  // when what it sends changes or the page empties it for a new entry (renovar). The server keeps
  // a key for the one write it was first sent with and answers its repeats with that write's first
  // answer, so a second press just after "saved" stores nothing twice and says what the first one
  // said; a form edited afterwards goes out as a new write with a new key. A refusal stored
  // nothing: the corrected form keeps its key.
  //
  // A page that reloads itself after a write (to show the lists as they now are) names the form
  // and calls recargar(datos) instead of location.reload(): the key, the content sent and the
  // page's datos (what it needs to put the form back as it was) survive that one reload, and
  // recordado() hands the datos to the page after it, so a press on the same form once more is
  // still the same write. Only the reload the page asked for carries them; any later load starts
  // afresh.
  var PREFIJO_RECARGA = "qzFormulario:";
  function almacen() {
    try { return raiz.sessionStorage || null; } catch (e) { return null; }
  }
  function formulario(nombre) {
    var clave = nuevaClave();
    var enviado = null;  // the body last sent with this key
    var datos = null;    // what the page kept for itself across its own reload
    var lugar = nombre ? PREFIJO_RECARGA + (raiz.location ? raiz.location.pathname : "") + ":" + nombre : "";
    var guardado = lugar && almacen();
    if (guardado) {
      try {
        var previo = JSON.parse(guardado.getItem(lugar) || "null");
        guardado.removeItem(lugar);
        if (previo && typeof previo.clave === "string") {
          clave = previo.clave;
          enviado = typeof previo.enviado === "string" ? previo.enviado : null;
          datos = previo.datos === undefined ? null : previo.datos;
        }
      } catch (e) { /* a damaged entry is a fresh form */ }
    }
    return {
      clave: function () { return clave; },
      renovar: function () { clave = nuevaClave(); enviado = null; datos = null; },
      // Nothing was stored under the key: whatever the form sends next may carry it.
      rechazado: function () { enviado = null; },
      paraEnviar: function (texto) {
        if (enviado !== null && enviado !== texto) { clave = nuevaClave(); }
        enviado = texto;
        return clave;
      },
      recordado: function () { return datos; },
      recargar: function (datosPagina) {
        var s = lugar && almacen();
        if (s) {
          try { s.setItem(lugar, JSON.stringify({ clave: clave, enviado: enviado, datos: datosPagina })); } catch (e) { /* reloads bare */ }
        }
        raiz.location.reload();
      }
    };
  }

  // POSTs a JSON body with the form's key. Resolves to {ok:true, datos} on success, {ok:false, error}
  // on a refusal, {ok:false, error, sesionTerminada:true} when the session ended (nothing was
  // stored: the user signs in again), and {ok:false, error, quizaGuardado:true} when the request
  // may have been stored (no answer, an answer that is not the interface's JSON, or the server
  // saying so). Never rejects.
  function enviar(url, cuerpo, form) {
    var cabeceras = { "Content-Type": "application/json" };
    var texto = JSON.stringify(cuerpo);
    if (form) cabeceras["Idempotency-Key"] = form.paraEnviar ? form.paraEnviar(texto) : form.clave();
    return raiz.fetch(url, {
      method: "POST", cache: "no-store", credentials: "same-origin", headers: cabeceras,
      body: texto
    }).then(function (r) {
      return r.text().then(function (texto) {
        var d = null;
        try { d = JSON.parse(texto); } catch (e) { d = null; }
        if (r.status === 401) {
          if (form && form.rechazado) form.rechazado();
          // A database restored from a copy older than the sign-in holds no record of the session:
          // its own words say so, where a plain end would read as a sign-out.
          var motivo = d && d.sesion_ausente === true && typeof d.error === "string" ? d.error : "";
          pedirIngreso(motivo);
          return { ok: false, sesionTerminada: true, error: motivo || SESION_TERMINADA, datos: d, estado: r.status };
        }
        if (!d || typeof d !== "object" || typeof d.ok !== "boolean") {
          return { ok: false, quizaGuardado: true, error: QUIZA_GUARDADO, estado: r.status };
        }
        // The key stays with what was sent: a second press of the same form is that write's repeat.
        if (d.ok) return { ok: true, datos: d, estado: r.status };
        var error = d.error == null ? "" : String(d.error);
        if (d.puede_estar_guardado === true) return { ok: false, quizaGuardado: true, error: error || QUIZA_GUARDADO, datos: d, estado: r.status };
        if (form && form.rechazado) form.rechazado();
        return { ok: false, error: error, datos: d, estado: r.status };
      }, function () {
        return { ok: false, quizaGuardado: true, error: QUIZA_GUARDADO, estado: r.status };
      });
    }, function () {
      return { ok: false, quizaGuardado: true, error: QUIZA_GUARDADO, estado: 0 };
    });
  }

  // A session that ended must not cost what was typed: a small sign-in over the page, which stays
  // as it is, posts the sign-in and, once in, asks the user to press the button again (the form
  // keeps its key: nothing was stored).
  var INGRESO_TEXTO = "Lo que escribió sigue en esta página. Ingrese de nuevo y luego vuelva a pulsar el botón.";
  var INGRESO_LISTO = "✅ Sesión iniciada. Vuelva a pulsar el botón para guardar lo que escribió.";
  function pedirIngreso(motivo) {
    var doc = raiz.document;
    if (!doc || !doc.body || doc.getElementById("qz-ingreso")) return;
    function el(tag, props, hijos) {
      var e = doc.createElement(tag);
      for (var k in props) if (Object.prototype.hasOwnProperty.call(props, k)) e[k] = props[k];
      (hijos || []).forEach(function (h) { e.appendChild(h); });
      return e;
    }
    var estilo = "padding:8px;border:1px solid #c5d0de;border-radius:8px;font-size:14px;width:100%;box-sizing:border-box";
    var usuario = el("input", { id: "qz-ingreso-usuario", autocomplete: "username" });
    var clave = el("input", { id: "qz-ingreso-clave", type: "password", autocomplete: "current-password" });
    usuario.style.cssText = estilo;
    clave.style.cssText = estilo;
    var msg = el("p", { id: "qz-ingreso-msg", textContent: "" });
    msg.style.cssText = "color:#a32020;min-height:1em;margin:6px 0";
    var ingresar = el("button", { id: "qz-ingreso-btn", type: "button", textContent: "INGRESAR" });
    var cerrar = el("button", { id: "qz-ingreso-cerrar", type: "button", textContent: "Cancelar" });
    [ingresar, cerrar].forEach(function (b, i) {
      b.style.cssText = "padding:8px 14px;border:0;border-radius:8px;font-weight:700;cursor:pointer;margin-right:8px;" +
        (i === 0 ? "background:#0e2b54;color:#fff" : "background:#e3e9f2;color:#0e2b54");
    });
    var texto = el("p", { id: "qz-ingreso-texto", textContent: motivo ? motivo + ". " + INGRESO_TEXTO : INGRESO_TEXTO });
    var caja = el("div", {}, [
      el("h3", { textContent: "⚠️ Su sesión terminó" }), texto,
      el("label", { textContent: "USUARIO" }), usuario, el("label", { textContent: "CONTRASEÑA" }), clave,
      msg, ingresar, cerrar]);
    caja.style.cssText = "background:#fff;border-radius:12px;padding:18px 20px;max-width:360px;margin:12vh auto;" +
      "box-shadow:0 8px 30px rgba(14,43,84,.3);font-family:inherit;display:flex;flex-direction:column;gap:6px";
    var fondo = el("div", { id: "qz-ingreso" }, [caja]);
    fondo.setAttribute("role", "dialog");
    fondo.setAttribute("aria-modal", "true");
    fondo.style.cssText = "position:fixed;inset:0;background:rgba(14,43,84,.35);z-index:10000";
    function quitar() { if (fondo.parentNode) fondo.parentNode.removeChild(fondo); }
    cerrar.addEventListener("click", quitar);
    function entrar() {
      msg.textContent = "";
      return raiz.fetch("/api/login", {
        method: "POST", cache: "no-store", credentials: "same-origin", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ User: usuario.value, Pass: clave.value })
      }).then(function (r) { return r.json(); }).then(function (d) {
        if (!d || d.ok !== true) { msg.textContent = (d && d.error) || "No se pudo ingresar"; return false; }
        clave.value = "";
        texto.textContent = INGRESO_LISTO;
        [usuario, clave, ingresar].forEach(function (x) { x.style.display = "none"; });
        doc.querySelectorAll("#qz-ingreso label").forEach(function (x) { x.style.display = "none"; });
        cerrar.textContent = "Aceptar";
        return false;
      }, function () { msg.textContent = "No se pudo ingresar"; return false; });
    }
    alPulsar(ingresar, entrar);
    clave.addEventListener("keydown", function (ev) { if (ev.key === "Enter") unaVez(ingresar, entrar); });
    doc.body.appendChild(fondo);
    usuario.focus();
  }

  // Runs trabajo once per press of boton: from the press the button is disabled and says the work is
  // under way; it comes back with its own label when the work is over. trabajo may return a promise;
  // when it resolves to true the page is moving on (a reload after a saved write), so the button stays
  // disabled and no second press can write again meanwhile.
  function unaVez(boton, trabajo) {
    if (!boton || boton.disabled || boton.getAttribute("aria-busy") === "true") return;
    var etiqueta = boton.textContent;
    boton.disabled = true;
    boton.setAttribute("aria-busy", "true");
    boton.classList.add("qz-procesando");
    boton.textContent = PROCESANDO;
    function liberar() {
      boton.textContent = etiqueta;
      boton.classList.remove("qz-procesando");
      boton.removeAttribute("aria-busy");
      boton.disabled = false;
    }
    function fin(seguir) {
      if (seguir === true) {
        boton.removeAttribute("aria-busy");
        return;
      }
      liberar();
    }
    var resultado;
    try {
      resultado = trabajo();
    } catch (e) {
      liberar();
      throw e;
    }
    Promise.resolve(resultado).then(fin, function (e) {
      liberar();
      if (raiz.console) raiz.console.error(e);
    });
  }

  // Binds a button to unaVez: a double click is one press.
  function alPulsar(boton, trabajo) {
    if (!boton) return;
    boton.addEventListener("click", function (ev) {
      if (ev) ev.preventDefault();
      unaVez(boton, trabajo);
    });
  }

  // The currency of an order or a box as the rows write it ("SOLES", "DOLARES", "PEN", "USD", "S/",
  // "US$"): "USD" or "PEN", as the server reads it.
  function monedaDe(texto) {
    var u = String(texto == null ? "" : texto).toUpperCase();
    return u.indexOf("DOL") >= 0 || u.indexOf("USD") >= 0 || u.indexOf("$") >= 0 ? "USD" : "PEN";
  }
  var NOMBRE_MONEDA = { PEN: "soles", USD: "dólares" };

  // Reads a number as the pages show it or as staff type it: "1,010.00", "1010.00", "1010,50",
  // "1.010,50", "S/ 1,010.00", "US$ 1,010.00". The rule: when both separators appear, the last one is
  // the decimal mark and the other groups thousands by three; a lone point or a lone comma is the
  // decimal mark (the pages write decimals with a point) unless exactly three digits follow one to
  // three leading digits ("1,010" and "1.010" could be 1010 or 1.01), which is refused as ambiguous;
  // several of the same mark group thousands. What the box holds decides the refusals:
  //   moneda     "PEN" or "USD": the currency of the box; a prefix of the other one is refused
  //              (15.5 dollars are never 15.5 soles). null: a figure without currency (a quantity, a
  //              weight, a rate), any prefix is refused. Absent: any prefix is read.
  //   de         what the currency belongs to, for the refusal ("la orden").
  //   negativo   false: a value below 0 is refused.
  //   vacio      the refusal of an empty box.
  //   marcaSolaDecimal  true: a lone mark is always the decimal mark (a rate is never thousands:
  //              "3.752").
  //   decimales  the most decimals the figure keeps (4 a quantity or a price, 2 money, 3 a rate):
  //              more, counted on the text as typed, are refused, and so is a figure past the
  //              largest the system keeps exactly (fifteen digits in all: 99,999,999,999.9999 at four
  //              decimals), in the program's words after nombre ("El descuento admite hasta 2
  //              decimales"; without nombre, after the text as typed).
  // Returns {ok:true, valor, texto, decimales} (texto: the digits with "." as the decimal mark, as the
  // value is sent) or {ok:false, error} with a Spanish reason; never 0 for what it cannot read.
  function leerNumero(entrada, opciones) {
    var op = opciones || {};
    var original = entrada == null ? "" : String(entrada);
    var t = original.replace(/[\u00a0\u202f]/g, " ").trim();
    var mostrado = "«" + original.trim() + "»";
    if (t === "") return { ok: false, error: op.vacio || "Ingrese un monto" };
    var invalido = { ok: false, error: mostrado + (op.moneda === null ? " no es un número válido" : " no es un monto válido") };
    var signo = "";
    if (t.charAt(0) === "-") { signo = "-"; t = t.slice(1).trim(); }
    var prefijo = /^(S\/\.?|US\$|\$|USD|PEN)\s*/i.exec(t);
    if (prefijo) {
      if (op.moneda === null) return { ok: false, error: mostrado + " no lleva moneda: escriba solo el número" };
      var suya = /^(S|PEN)/i.test(prefijo[1]) ? "PEN" : "USD";
      if (op.moneda && suya !== op.moneda) {
        return { ok: false, error: mostrado + " está en " + NOMBRE_MONEDA[suya] + " y " + (op.de || "la orden") +
          " es en " + NOMBRE_MONEDA[op.moneda] };
      }
      t = t.slice(prefijo[0].length);
    }
    if (signo === "" && t.charAt(0) === "-") { signo = "-"; t = t.slice(1).trim(); }
    if (!/^[0-9][0-9.,]*$/.test(t) || /[.,]$/.test(t)) return invalido;
    var puntos = t.split(".").length - 1, comas = t.split(",").length - 1;
    var miles = "", decimal = "";
    if (puntos > 0 && comas > 0) {
      decimal = t.lastIndexOf(".") > t.lastIndexOf(",") ? "." : ",";
      miles = decimal === "." ? "," : ".";
      if ((decimal === "." ? puntos : comas) !== 1) return invalido;
    } else if (puntos > 1) {
      miles = ".";
    } else if (comas > 1) {
      miles = ",";
    } else if (puntos === 1 || comas === 1) {
      // One mark before exactly three digits reads as thousands to some and as decimals to others
      // ("1.500", "1,500"): neither is guessed.
      if (!op.marcaSolaDecimal && /^[1-9][0-9]{0,2}[.,][0-9]{3}$/.test(t)) {
        return { ok: false, error: mostrado + " es ambiguo: escriba los decimales, por ejemplo 1,010.00 o 1010,00" };
      }
      decimal = puntos === 1 ? "." : ",";
    }
    var entera = t, fraccion = "";
    if (decimal !== "") {
      var corte = t.lastIndexOf(decimal);
      entera = t.slice(0, corte);
      fraccion = t.slice(corte + 1);
    }
    if (miles !== "") {
      var grupos = entera.split(miles);
      if (!/^[0-9]{1,3}$/.test(grupos[0])) return invalido;
      for (var i = 1; i < grupos.length; i++) if (!/^[0-9]{3}$/.test(grupos[i])) return invalido;
      entera = grupos.join("");
    }
    if (!/^[0-9]+$/.test(entera) || !/^[0-9]*$/.test(fraccion)) return invalido;
    // The figure is judged on its digits as typed, never on the double they make: 5.0000000000000001
    // has sixteen decimals though it reads as 5.
    var decimales = fraccion.replace(/0+$/, "").length;
    var enteras = entera.replace(/^0+/, "").length;
    var valor = Number(signo + entera + (fraccion === "" ? "" : "." + fraccion));
    if (!isFinite(valor)) return invalido;
    if (valor === 0) valor = 0;
    if (valor < 0 && op.negativo === false) return { ok: false, error: mostrado + " no puede ser negativo" };
    if (op.decimales != null) {
      var quien = op.nombre || mostrado;
      if (decimales > op.decimales) return { ok: false, regla: true, error: quien + " admite hasta " + op.decimales + " decimales" };
      if (enteras > 15 - op.decimales) return { ok: false, regla: true, error: quien + " supera " + mayorCifra(op.decimales) + ", la mayor cifra que el sistema guarda exacta" };
    }
    var texto = (signo && valor !== 0 ? "-" : "") + (entera.replace(/^0+(?=[0-9])/, "")) +
      (decimales > 0 ? "." + fraccion.slice(0, decimales) : "");
    return { ok: true, valor: valor, texto: texto, decimales: decimales };
  }

  // The largest figure the system keeps exactly with d decimals, as the pages write it.
  function mayorCifra(d) {
    var entera = new Array(15 - d + 1).join("9").replace(/\B(?=(\d{3})+$)/g, ",");
    return entera + (d > 0 ? "." + new Array(d + 1).join("9") : "");
  }

  // An amount; with moneda ("PEN"/"USD", or as the rows write it) a prefix of another currency is refused.
  function leerMonto(entrada, moneda) {
    return leerNumero(entrada, moneda == null ? {} : { moneda: monedaDe(moneda) });
  }

  // A quantity, a weight, a percentage or a rate: a figure without currency that is never negative,
  // with at most `decimales` decimals (4 unless told), named `nombre` in that refusal.
  function leerCantidad(entrada, decimales, nombre) {
    return leerNumero(entrada, { moneda: null, negativo: false, vacio: "Ingrese una cantidad",
                                 decimales: decimales == null ? 4 : decimales, nombre: nombre });
  }

  // The number in a box, named by its label in the refusal; opciones as leerNumero (absent: an amount).
  function numeroDe(caja, etiqueta, opciones) {
    var el = typeof caja === "string" ? raiz.document.getElementById(caja) : caja;
    var r = leerNumero(el ? el.value : "", opciones);
    if (!r.ok && etiqueta && !r.regla) r.error = etiqueta + ": " + r.error;
    return r;
  }

  // The amount in a box, named by its label in the refusal; moneda as leerMonto.
  function montoDe(caja, etiqueta, moneda) {
    return numeroDe(caja, etiqueta, moneda == null ? {} : { moneda: monedaDe(moneda) });
  }

  // The quantity in a box (never negative, never with a currency, at most `decimales` decimals, 4
  // unless told), named by its label.
  function cantidadDe(caja, etiqueta, decimales) {
    return numeroDe(caja, etiqueta, { moneda: null, negativo: false, vacio: "Ingrese una cantidad",
                                      decimales: decimales == null ? 4 : decimales, nombre: etiqueta });
  }

  // The decimals of a number as written, its shortest form (1e-5 has five): what the program and
  // the database count, so a box they would refuse is refused here in their words.
  function decimalesDe(x) {
    var m = /(?:\.(\d+))?(?:e([+-]\d+))?$/i.exec(String(x));
    return Math.max(0, (m[1] || "").length - (m[2] ? parseInt(m[2], 10) : 0));
  }

  // The length of a text in UTF-8 bytes, the unit the database functions limit.
  function bytesUTF8(texto) {
    var s = String(texto), n = 0;
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) { n += 4; i++; }
      else n += 3;
    }
    return n;
  }

  // A long list's rows get their controls when their block is first shown (the browser says so of
  // every block it stops skipping; of a long list few blocks ever are): llenar(bloque) runs once per
  // block, for the first block at once, and for every block before the page is printed, so that
  // paper shows every row as the screen would.
  function alMostrarBloques(lista, llenar) {
    function una(bloque) {
      if (bloque.qzLleno) return;
      bloque.qzLleno = true;
      llenar(bloque);
    }
    lista.addEventListener("contentvisibilityautostatechange", function (ev) {
      if (!ev.skipped && ev.target.classList.contains("bloque")) una(ev.target);
    }, true);
    var primero = lista.querySelector(".bloque");
    if (primero) una(primero);
    raiz.addEventListener("beforeprint", function () {
      Array.prototype.forEach.call(lista.querySelectorAll(".bloque"), una);
    });
  }

  // A long list sends its later blocks unparsed: each such block (data-diferido) holds its rows as
  // the text of a script element of type text/html, and becomes rows when it first comes near the
  // screen, before the page is printed and when the browser's search is asked for (Ctrl+F, F3), so
  // that paper and the search see every row. Parsed, a row weighs many times its text, and of a
  // long list a person sees a few blocks. This runs before any page's own listener of the same
  // events (it is registered first, on the document), so a page that fills a block's controls when
  // it is shown finds its rows there.
  function abrirBloque(bloque) {
    if (!bloque.hasAttribute("data-diferido")) return;
    var texto = bloque.firstElementChild;
    bloque.removeAttribute("data-diferido");
    if (texto && texto.tagName === "SCRIPT") bloque.innerHTML = texto.text;
  }
  function abrirBloques() {
    Array.prototype.forEach.call(document.querySelectorAll(".bloque[data-diferido]"), abrirBloque);
  }
  if (typeof document !== "undefined") {
    document.addEventListener("contentvisibilityautostatechange", function (ev) {
      if (!ev.skipped && ev.target.classList && ev.target.classList.contains("bloque")) abrirBloque(ev.target);
    }, true);
    raiz.addEventListener("beforeprint", abrirBloques);
    document.addEventListener("keydown", function (ev) {
      var tecla = ev.key && ev.key.toLowerCase();
      if (ev.key === "F3" || ((ev.ctrlKey || ev.metaKey) && (tecla === "f" || tecla === "g"))) abrirBloques();
    }, true);
  }

  raiz.qzFormularios = {
    QUIZA_GUARDADO: QUIZA_GUARDADO,
    SESION_TERMINADA: SESION_TERMINADA,
    PROCESANDO: PROCESANDO,
    nuevaClave: nuevaClave,
    formulario: formulario,
    enviar: enviar,
    pedirIngreso: pedirIngreso,
    unaVez: unaVez,
    alPulsar: alPulsar,
    monedaDe: monedaDe,
    leerNumero: leerNumero,
    leerMonto: leerMonto,
    leerCantidad: leerCantidad,
    numeroDe: numeroDe,
    montoDe: montoDe,
    cantidadDe: cantidadDe,
    decimalesDe: decimalesDe,
    bytesUTF8: bytesUTF8,
    alMostrarBloques: alMostrarBloques,
    abrirBloques: abrirBloques
  };
})(typeof window !== "undefined" ? window : globalThis);
