// Draft preview viewer shared by the entry pages: posts the unsaved form, checks that the answer
// is a draft, and draws an allow-listed copy of it inside a shadow root (no scripts, no links,
// no outside resources), or opens the same draft in a new tab through an ordinary form post.
(function () {
  "use strict";
  var ETIQUETAS = ["B", "BR", "COL", "COLGROUP", "DIV", "IMG", "SECTION", "SPAN", "STRONG", "TABLE", "TBODY", "TD",
    "TH", "THEAD", "TR", "H1", "H2", "H3", "H4", "MAIN", "P", "SMALL", "TFOOT", "EM", "UL", "OL", "LI", "HR"];
  var ATRIBUTOS = ["class", "style", "colspan", "rowspan", "width", "height", "alt", "scope"];
  var IMAGEN = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+\/=\s]*$/i;
  var LIMITE_MS = 15000;

  function copiarElemento(origen, doc) {
    var tag = origen.tagName.toUpperCase();
    if (ETIQUETAS.indexOf(tag) < 0) return null;
    var copia = doc.createElement(tag.toLowerCase());
    for (var i = 0; i < ATRIBUTOS.length; i++) {
      var v = origen.getAttribute(ATRIBUTOS[i]);
      if (v !== null) copia.setAttribute(ATRIBUTOS[i], v);
    }
    if (tag === "IMG") {
      var src = origen.getAttribute("src") || "";
      if (IMAGEN.test(src)) copia.setAttribute("src", src);
    }
    copiarHijos(origen, copia, doc);
    return copia;
  }

  // Text is copied as text; an element outside the list is left out with everything inside it.
  function copiarHijos(origen, destino, doc) {
    for (var n = origen.firstChild; n; n = n.nextSibling) {
      if (n.nodeType === 3) {
        destino.appendChild(doc.createTextNode(n.nodeValue));
      } else if (n.nodeType === 1) {
        var c = copiarElemento(n, doc);
        if (c) destino.appendChild(c);
      }
    }
  }

  // Draws the draft into the shadow root; false when nothing could be drawn.
  function dibujar(raiz, recibido) {
    while (raiz.firstChild) raiz.removeChild(raiz.firstChild);
    var estilos = recibido.querySelectorAll("style");
    for (var i = 0; i < estilos.length; i++) {
      var s = document.createElement("style");
      s.textContent = estilos[i].textContent;
      raiz.appendChild(s);
    }
    var cuerpo = document.createElement("div");
    copiarHijos(recibido.body, cuerpo, document);
    raiz.appendChild(cuerpo);
    return cuerpo.childNodes.length > 0 && cuerpo.textContent.trim() !== "";
  }

  // opciones: ruta (POST address), dialogo (<dialog>), area (element that hosts the shadow root),
  // estado (message element).
  window.qzVisorBorrador = function (opciones) {
    var raiz = opciones.area.shadowRoot || opciones.area.attachShadow({ mode: "open" });
    var secuencia = 0;
    var pedido = null;
    var ultimoCuerpo = null;

    function abortar() {
      if (pedido) pedido.abort();
      pedido = null;
    }
    function limpiar() {
      while (raiz.firstChild) raiz.removeChild(raiz.firstChild);
    }
    function fallo(mia, razon) {
      if (mia !== secuencia) return;
      limpiar();
      opciones.estado.textContent = "No se pudo mostrar: " + razon + ". Use ABRIR EN OTRA PESTAÑA o vuelva a editar.";
    }

    function mostrar(cuerpo) {
      abortar();
      var mia = ++secuencia;
      ultimoCuerpo = cuerpo;
      if (!opciones.dialogo.open) opciones.dialogo.showModal();
      limpiar();
      opciones.estado.textContent = "Preparando vista previa...";
      var control = new AbortController();
      pedido = control;
      var vencido = false;
      var reloj = setTimeout(function () { vencido = true; control.abort(); }, LIMITE_MS);
      fetch(opciones.ruta, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(cuerpo),
        cache: "no-store",
        credentials: "same-origin",
        signal: control.signal
      })
        .then(function (r) {
          return r.text().then(function (texto) {
            if (!r.ok) throw new Error(texto.slice(0, 200));
            return texto;
          });
        })
        .then(function (texto) {
          if (mia !== secuencia) return;
          var recibido = new DOMParser().parseFromString(texto, "text/html");
          var marca = recibido.querySelector('meta[name="quirsola-preview"]');
          if (!marca || !recibido.body || recibido.body.innerHTML.trim() === "") {
            throw new Error("El servidor no devolvió un borrador válido. Compruebe su sesión.");
          }
          if (!dibujar(raiz, recibido)) throw new Error("El documento no se pudo dibujar.");
          opciones.estado.textContent = "";
        })
        .catch(function (e) {
          fallo(mia, vencido ? "tiempo de espera agotado" : (e && e.message ? e.message : String(e)));
        })
        .finally(function () {
          clearTimeout(reloj);
          if (pedido === control) pedido = null;
        });
    }

    // The same body as the form field `payload`, to a new tab that keeps no reference to this page.
    function abrirPestana() {
      if (!ultimoCuerpo) return;
      var f = document.createElement("form");
      f.method = "POST";
      f.action = opciones.ruta;
      f.target = "_blank";
      f.setAttribute("rel", "noopener");
      f.style.display = "none";
      var campo = document.createElement("input");
      campo.type = "hidden";
      campo.name = "payload";
      campo.value = JSON.stringify(ultimoCuerpo);
      f.appendChild(campo);
      document.body.appendChild(f);
      f.submit();
      document.body.removeChild(f);
    }

    // Closing by button, Escape or the dialog itself discards the draft and its request.
    function descartar() {
      secuencia++;
      abortar();
      limpiar();
      ultimoCuerpo = null;
      if (opciones.dialogo.open) opciones.dialogo.close();
    }
    opciones.dialogo.addEventListener("close", descartar);

    return { mostrar: mostrar, abrirPestana: abrirPestana, cerrar: descartar };
  };
})();
