-- Product catalogue functions: code preview, serialised creation with the duplicate check, and the
-- checked edit of one product with its audit row.
--
-- Codes are three letters naming the family and six digits of one correlative shared by every
-- family. The correlative is not stored: the next number is one above the highest six-digit number
-- among the product codes of the new shape, read while holding the catalogue lock below, so two
-- creations can never get one number and nothing is consumed by a preview.

-- Canonical text of a description, the same fold the program applies: trimmed, upper-cased,
-- Spanish accents and Ñ folded, runs of white space made one blank.
CREATE OR REPLACE FUNCTION quirsola_producto_canon(p text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
  SELECT btrim(regexp_replace(
           translate(upper(coalesce(p, '')), 'ÁÉÍÓÚÜÑáéíóúüñ', 'AEIOUUNAEIOUUN'),
           '\s+', ' ', 'g'))
$$;

-- A code as compared everywhere: upper-cased, white space removed.
CREATE OR REPLACE FUNCTION quirsola_producto_codigo_norm(p text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
  SELECT upper(regexp_replace(coalesce(p, ''), '\s', '', 'g'))
$$;

-- The lock every catalogue writer that assigns or changes a code holds until its transaction ends.
CREATE OR REPLACE FUNCTION quirsola_producto_bloqueo() RETURNS void
LANGUAGE sql VOLATILE AS $$
  SELECT pg_advisory_xact_lock(7210210210)
$$;

CREATE OR REPLACE FUNCTION quirsola_producto_siguiente() RETURNS integer
LANGUAGE sql STABLE AS $$
  SELECT coalesce(max(substr(quirsola_producto_codigo_norm(codigo_prod), 4)::integer), 0) + 1
  FROM bd_maestros
  WHERE upper(coalesce(tipo_registro, '')) = 'PRODUCTO'
    AND quirsola_producto_codigo_norm(codigo_prod) ~ '^[A-Z]{3}[0-9]{6}$'
$$;

-- The code the next creation would get; writes nothing, takes no lock.
CREATE OR REPLACE FUNCTION quirsola_preview_producto(p_descripcion text, p_prefijo text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_prefijo text := upper(btrim(coalesce(p_prefijo, '')));
  n integer;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF v_prefijo !~ '^[A-Z]{3}$' THEN
    RAISE EXCEPTION 'El prefijo debe tener exactamente tres letras A-Z';
  END IF;
  n := quirsola_producto_siguiente();
  IF n > 999999 THEN
    RAISE EXCEPTION 'El correlativo de productos está agotado';
  END IF;
  RETURN jsonb_build_object('prefijo', v_prefijo,
                            'correlativo', lpad(n::text, 6, '0'),
                            'codigo_preview', v_prefijo || lpad(n::text, 6, '0'));
END
$$;

-- Creates one product. Creations run one at a time under the catalogue lock, so the duplicate
-- check (on the canonical description) and the code assignment see every earlier creation.
CREATE OR REPLACE FUNCTION quirsola_crear_producto(p_descripcion text, p_prefijo text,
                                                   p_proveedor text, p_um text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_descripcion text := upper(btrim(coalesce(p_descripcion, '')));
  v_prefijo     text := upper(btrim(coalesce(p_prefijo, '')));
  v_proveedor   text := upper(btrim(coalesce(p_proveedor, '')));
  v_um          text := upper(btrim(coalesce(p_um, '')));
  v_canon       text;
  v_existente   bd_maestros%ROWTYPE;
  n           integer;
  v_codigo      text;
  v_nuevo_id    bigint;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF v_descripcion = '' THEN
    RAISE EXCEPTION 'Ingrese la descripción del producto';
  END IF;
  IF octet_length(v_descripcion) > 4000 OR octet_length(v_proveedor) > 1000 THEN
    RAISE EXCEPTION 'Descripción o proveedor demasiado largos';
  END IF;
  IF v_prefijo !~ '^[A-Z]{3}$' THEN
    RAISE EXCEPTION 'El prefijo debe tener exactamente tres letras A-Z';
  END IF;
  IF v_um !~ '^[A-Z0-9]{2,3}$' THEN
    RAISE EXCEPTION 'Seleccione una unidad de medida válida';
  END IF;

  PERFORM quirsola_producto_bloqueo();
  v_canon := quirsola_producto_canon(v_descripcion);

  SELECT * INTO v_existente FROM bd_maestros
  WHERE upper(coalesce(tipo_registro, '')) = 'PRODUCTO'
    AND quirsola_producto_canon(bd_maestros.descripcion) = v_canon
  ORDER BY id DESC LIMIT 1;
  IF FOUND THEN
    RETURN jsonb_build_object('ok', false, 'duplicate', true,
                              'id', v_existente.id,
                              'codigo', coalesce(v_existente.codigo_prod, ''),
                              'descripcion', coalesce(v_existente.descripcion, ''),
                              'um', coalesce(v_existente.um, ''),
                              'message', 'El producto ya existe.');
  END IF;

  n := quirsola_producto_siguiente();
  IF n > 999999 THEN
    RAISE EXCEPTION 'El correlativo de productos está agotado';
  END IF;
  v_codigo := v_prefijo || lpad(n::text, 6, '0');
  -- The number is above every code of the new shape; an older row written by hand with this very
  -- text would still make it ambiguous, so check the code itself as well.
  IF EXISTS (SELECT 1 FROM bd_maestros
             WHERE upper(coalesce(tipo_registro, '')) = 'PRODUCTO'
               AND quirsola_producto_codigo_norm(codigo_prod) = v_codigo) THEN
    RAISE EXCEPTION 'El código % ya existe en el catálogo', v_codigo;
  END IF;

  INSERT INTO bd_maestros (tipo_registro, codigo_prod, descripcion, proveedor, um)
  VALUES ('PRODUCTO', v_codigo, v_descripcion, v_proveedor, v_um)
  RETURNING id INTO v_nuevo_id;

  RETURN jsonb_build_object('ok', true, 'duplicate', false, 'id', v_nuevo_id,
                            'codigo', v_codigo, 'descripcion', v_descripcion, 'um', v_um,
                            'proveedor', v_proveedor, 'prefijo', v_prefijo,
                            'correlativo', lpad(n::text, 6, '0'));
END
$$;

-- The creation sent with its form's submission key: a repeat gets the first one's answer and
-- creates nothing. Only a creation is kept under the key: a duplicate answer stores nothing, so
-- the form may still create once the catalogue allows it.
CREATE OR REPLACE FUNCTION quirsola_crear_producto(p_descripcion text, p_prefijo text,
                                                   p_proveedor text, p_um text, p_clave text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  RETURN quirsola_crear_producto(p_descripcion, p_prefijo, p_proveedor, p_um, p_clave, NULL);
END
$$;

-- The same, with the audit row of the creation (see quirsola_interno.auditar) written in its
-- transaction; a duplicate answer writes none.
CREATE OR REPLACE FUNCTION quirsola_crear_producto(p_descripcion text, p_prefijo text,
                                                   p_proveedor text, p_um text, p_clave text, p_auditoria jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  v_respuesta jsonb;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  v_respuesta := quirsola_interno.envio_previo('quirsola_crear_producto', p_clave);
  IF v_respuesta IS NOT NULL THEN
    RETURN v_respuesta;
  END IF;
  v_respuesta := quirsola_crear_producto(p_descripcion, p_prefijo, p_proveedor, p_um);
  IF coalesce((v_respuesta ->> 'ok')::boolean, false) THEN
    PERFORM quirsola_interno.auditar('MAESTRO DE PRODUCTOS', 'CREACIÓN', '{codigo}', p_auditoria, v_respuesta);
    PERFORM quirsola_interno.envio_guardar('quirsola_crear_producto', p_clave, v_respuesta);
  END IF;
  RETURN v_respuesta;
END
$$;

-- Edits one product. The former values the user saw must still be the row's (optimistic check
-- under a row lock); a code changes only when the old code is unique, the new one is free and no
-- operational record refers to the old one. Writes the audit row of the change itself.
CREATE OR REPLACE FUNCTION quirsola_editar_producto_v52(p_id bigint, p_antes jsonb, p_despues jsonb,
                                                        p_usuario text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  r            bd_maestros%ROWTYPE;
  v_codigo       text := upper(btrim(coalesce(p_despues->>'codigo', '')));
  v_descripcion  text := btrim(coalesce(p_despues->>'descripcion', ''));
  v_um           text := upper(btrim(coalesce(p_despues->>'um', '')));
  v_proveedor    text := coalesce(p_despues->>'proveedor', '');
  v_modelo       text := coalesce(p_despues->>'modelo', '');
  v_codigo_viejo text;
  v_cambios      text[] := ARRAY[]::text[];
  v_distintos    text[] := ARRAY[]::text[];
  v_nombre       text;
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  IF p_id IS NULL OR p_id < 1 OR p_antes IS NULL OR jsonb_typeof(p_antes) <> 'object'
     OR p_despues IS NULL OR jsonb_typeof(p_despues) <> 'object' THEN
    RAISE EXCEPTION 'Solicitud de edición inválida';
  END IF;
  IF v_codigo = '' OR v_descripcion = '' OR octet_length(v_descripcion) > 4000
     OR v_um !~ '^[A-Z0-9]{2,3}$' OR octet_length(v_proveedor) > 1000 OR octet_length(v_modelo) > 2000 THEN
    RAISE EXCEPTION 'Código, descripción o unidad inválidos';
  END IF;

  -- Code changes and creations assign codes under the same lock; take it before the row lock,
  -- in the order creations never reverse.
  PERFORM quirsola_producto_bloqueo();
  SELECT * INTO r FROM bd_maestros
  WHERE id = p_id AND upper(coalesce(tipo_registro, '')) = 'PRODUCTO'
  FOR UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'El producto % no existe en el catálogo', p_id;
  END IF;

  -- Values are compared as the screen shows them (trimmed text).
  IF btrim(coalesce(r.codigo_prod, '')) <> btrim(coalesce(p_antes->>'codigo', '')) THEN
    v_distintos := array_append(v_distintos, 'código'); END IF;
  IF btrim(coalesce(r.descripcion, '')) <> btrim(coalesce(p_antes->>'descripcion', '')) THEN
    v_distintos := array_append(v_distintos, 'descripción'); END IF;
  IF btrim(coalesce(r.um, '')) <> btrim(coalesce(p_antes->>'um', '')) THEN
    v_distintos := array_append(v_distintos, 'unidad'); END IF;
  IF btrim(coalesce(r.proveedor, '')) <> btrim(coalesce(p_antes->>'proveedor', '')) THEN
    v_distintos := array_append(v_distintos, 'proveedor'); END IF;
  IF btrim(coalesce(r.modelo_medida, '')) <> btrim(coalesce(p_antes->>'modelo', '')) THEN
    v_distintos := array_append(v_distintos, 'modelo'); END IF;
  IF array_length(v_distintos, 1) > 0 THEN
    RAISE EXCEPTION 'El producto fue modificado por otro usuario (%); recargue el catálogo',
      array_to_string(v_distintos, ', ');
  END IF;

  v_codigo_viejo := btrim(coalesce(r.codigo_prod, ''));
  IF v_codigo <> v_codigo_viejo THEN
    IF v_codigo !~ '^[A-Z]{3}[0-9]{6}$' THEN
      RAISE EXCEPTION 'El código nuevo debe tener tres letras A-Z y seis dígitos';
    END IF;
    IF (SELECT count(*) FROM bd_maestros
        WHERE upper(coalesce(tipo_registro, '')) = 'PRODUCTO'
          AND quirsola_producto_codigo_norm(codigo_prod) = quirsola_producto_codigo_norm(v_codigo_viejo)) > 1 THEN
      RAISE EXCEPTION 'El código % está repetido en el maestro; requiere conciliación antes de cambiarlo',
        v_codigo_viejo;
    END IF;
    IF EXISTS (SELECT 1 FROM bd_maestros
               WHERE upper(coalesce(tipo_registro, '')) = 'PRODUCTO' AND id <> p_id
                 AND quirsola_producto_codigo_norm(codigo_prod) = v_codigo) THEN
      RAISE EXCEPTION 'El código % ya existe en el catálogo', v_codigo;
    END IF;
    IF EXISTS (SELECT 1 FROM bd_control WHERE quirsola_producto_codigo_norm(cod_prod) = quirsola_producto_codigo_norm(v_codigo_viejo))
       OR EXISTS (SELECT 1 FROM bd_guias WHERE quirsola_producto_codigo_norm(codigo_producto) = quirsola_producto_codigo_norm(v_codigo_viejo))
       OR EXISTS (SELECT 1 FROM bd_devoluciones WHERE quirsola_producto_codigo_norm(codigo_producto) = quirsola_producto_codigo_norm(v_codigo_viejo))
       OR EXISTS (SELECT 1 FROM bd_almacen_movimientos WHERE quirsola_producto_codigo_norm(codigo_producto) = quirsola_producto_codigo_norm(v_codigo_viejo))
       OR EXISTS (SELECT 1 FROM bd_kardex_movimientos WHERE quirsola_producto_codigo_norm(codigo_producto) = quirsola_producto_codigo_norm(v_codigo_viejo)) THEN
      RAISE EXCEPTION 'El código % tiene registros operativos (órdenes, guías o almacén); no se puede cambiar',
        v_codigo_viejo;
    END IF;
    v_cambios := array_append(v_cambios, format('Código: %s → %s', v_codigo_viejo, v_codigo));
  END IF;

  IF v_descripcion <> coalesce(r.descripcion, '') THEN
    v_cambios := array_append(v_cambios, format('Descripción: %s → %s', coalesce(r.descripcion, ''), v_descripcion)); END IF;
  IF v_um <> coalesce(r.um, '') THEN
    v_cambios := array_append(v_cambios, format('UM: %s → %s', coalesce(r.um, ''), v_um)); END IF;
  IF v_proveedor <> coalesce(r.proveedor, '') THEN
    v_cambios := array_append(v_cambios, format('Proveedor: %s → %s', coalesce(r.proveedor, ''), v_proveedor)); END IF;
  IF v_modelo <> coalesce(r.modelo_medida, '') THEN
    v_cambios := array_append(v_cambios, format('Modelo: %s → %s', coalesce(r.modelo_medida, ''), v_modelo)); END IF;

  UPDATE bd_maestros
  SET codigo_prod = v_codigo, descripcion = v_descripcion, um = v_um,
      proveedor = v_proveedor, modelo_medida = v_modelo
  WHERE id = p_id;

  SELECT u.nombre_completo INTO v_nombre FROM bd_usuarios u WHERE u.usuario = p_usuario LIMIT 1;
  INSERT INTO bd_auditoria (fecha_hora, usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio)
  VALUES (to_char(now() AT TIME ZONE 'America/Lima', 'DD/MM/YYYY HH24:MI:SS'),
          coalesce(p_usuario, ''), coalesce(v_nombre, ''), 'MAESTRO DE PRODUCTOS', 'EDICIÓN', v_codigo,
          CASE WHEN array_length(v_cambios, 1) > 0 THEN array_to_string(v_cambios, ' | ')
               ELSE 'Sin cambios' END);

  RETURN jsonb_build_object('ok', true, 'id', p_id, 'codigo', v_codigo);
END
$$;

-- The edit sent with its form's submission key: a repeat (a retry after a lost answer) gets the
-- first one's answer and changes nothing; the edit and its audit row are one transaction either way.
CREATE OR REPLACE FUNCTION quirsola_editar_producto_v52(p_id bigint, p_antes jsonb, p_despues jsonb,
                                                        p_usuario text, p_clave text)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
  PERFORM quirsola_interno.exigir_usuario_activo();
  RETURN coalesce(quirsola_interno.envio_previo('quirsola_editar_producto_v52', p_clave),
                  quirsola_interno.envio_guardar('quirsola_editar_producto_v52', p_clave,
                                                 quirsola_editar_producto_v52(p_id, p_antes, p_despues, p_usuario),
                                                 p_usuario));
END
$$;
