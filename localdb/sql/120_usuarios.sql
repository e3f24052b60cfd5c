-- User administration: saving a user's record and changing a user's state, each one transaction
-- that writes the row and its audit row together, under the form's submission key
-- (009_claves_envio.sql): an answer lost after the commit never loses the audit row, and the
-- repeat with the same key gets the first answer and writes nothing, not a second row of another
-- action.
--
-- A password arrives as typed and the table's trigger stores it as bcrypt; no answer carries it.
-- Both run with the owner's rights (the table takes no direct write from a REST role) after
-- their check of the administrator. A change of role, state or password ends the user's sessions
-- (the table's trigger, 008_sesiones.sql); a correction of the full name does not. The answer
-- says whether sessions ended ("sesiones_terminadas"), so the program drops its copies of them.

-- Creates the user or rewrites the record of the one of that name. The answer says which
-- ("creado", and "accion" as the audit trail names it) and what the audit row's detail reads, so
-- the row the program describes takes both from it ("{accion}", "{detalle}").
CREATE OR REPLACE FUNCTION quirsola_guardar_usuario(p_payload jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_usuario text;
  v_nombre  text;
  v_rol     text;
  v_estado  text;
  v_clave   text;
  v_id      bigint;
  v_creado  boolean;
  v_antes   bd_usuarios%ROWTYPE;
  v_desbloqueado boolean := false;
BEGIN
  PERFORM quirsola_interno.exigir_administrador();
  IF p_payload IS NULL OR jsonb_typeof(p_payload) <> 'object' THEN
    RAISE EXCEPTION 'Datos del usuario inválidos';
  END IF;
  IF coalesce(p_payload ->> 'clave_envio', '') <> '' OR p_payload ? 'auditoria' THEN
    RETURN coalesce(quirsola_interno.envio_previo('quirsola_guardar_usuario', p_payload ->> 'clave_envio'),
                    quirsola_interno.envio_guardar('quirsola_guardar_usuario', p_payload ->> 'clave_envio',
                                                   quirsola_interno.auditar('SEGURIDAD', '{accion}', '{usuario}',
                                                                            (p_payload -> 'auditoria') || '{"detalle": "{detalle}"}',
                                                                            quirsola_guardar_usuario(p_payload - 'clave_envio' - 'auditoria')),
                                                   p_payload -> 'auditoria' ->> 'usuario'));
  END IF;
  v_usuario := upper(btrim(coalesce(p_payload ->> 'usuario', '')));
  v_nombre := btrim(coalesce(p_payload ->> 'nombre_completo', ''));
  v_rol := upper(btrim(coalesce(p_payload ->> 'rol', '')));
  v_estado := upper(btrim(coalesce(p_payload ->> 'estado', '')));
  v_clave := nullif(coalesce(p_payload ->> 'clave', ''), '');
  IF v_estado = '' THEN
    v_estado := 'ACTIVO';
  END IF;
  IF v_usuario = '' OR v_nombre = '' OR v_rol = '' THEN
    RAISE EXCEPTION 'Complete usuario, nombre y rol';
  END IF;

  SELECT * INTO v_antes FROM bd_usuarios WHERE usuario = v_usuario FOR UPDATE;
  v_creado := NOT FOUND;
  v_id := v_antes.id;
  IF v_creado THEN
    IF v_clave IS NULL THEN
      RAISE EXCEPTION 'Para un usuario nuevo debe indicar una clave';
    END IF;
    -- Two saves of one new name without a key both get here; the unique name lets one in and
    -- refuses the other (23505).
    INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave)
    VALUES (v_usuario, v_nombre, v_rol, v_estado, v_clave);
  ELSE
    -- The stored password is never read: it is rewritten only when a new one was given.
    IF v_clave IS NULL THEN
      UPDATE bd_usuarios SET nombre_completo = v_nombre, rol = v_rol, estado = v_estado WHERE id = v_id;
    ELSE
      UPDATE bd_usuarios SET nombre_completo = v_nombre, rol = v_rol, estado = v_estado, clave = v_clave WHERE id = v_id;
    END IF;
  END IF;

  -- A password set by an administrator makes the guesses at the name moot: its locks go, so the
  -- recovery with the service key (quirsola-admin) lets the administrator in at once.
  IF v_clave IS NOT NULL AND quirsola_interno.levantar_bloqueo(v_usuario) THEN
    v_desbloqueado := true;
    INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref, detalle_cambio)
    VALUES (quirsola_interno.usuario_token(), 'SEGURIDAD', 'DESBLOQUEO DE INGRESO', v_usuario, 'Bloqueo por intentos fallidos levantado al cambiar la clave');
  END IF;

  RETURN jsonb_build_object(
    'ok', true, 'usuario', v_usuario, 'rol', v_rol, 'estado', v_estado, 'creado', v_creado,
    'ingreso_desbloqueado', v_desbloqueado,
    'sesiones_terminadas', NOT v_creado AND (v_clave IS NOT NULL OR v_antes.rol IS DISTINCT FROM v_rol
                                             OR v_antes.estado IS DISTINCT FROM v_estado),
    'accion', CASE WHEN v_creado THEN 'CREAR USUARIO' ELSE 'ACTUALIZAR USUARIO' END,
    'detalle', 'Rol: ' || v_rol || ' | Estado: ' || v_estado
               || CASE WHEN NOT v_creado AND v_antes.nombre_completo IS DISTINCT FROM v_nombre
                       THEN ' | Nombre: ' || v_nombre ELSE '' END
               || CASE WHEN NOT v_creado AND v_clave IS NOT NULL THEN ' | Clave actualizada' ELSE '' END);
END
$$;

-- Sets one user's state (ACTIVO, BLOQUEADO, INACTIVO); a name with no user is refused, so a
-- change that changed nothing is never answered as done.
CREATE OR REPLACE FUNCTION quirsola_cambiar_estado_usuario(p_payload jsonb)
RETURNS jsonb
LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
  v_usuario text;
  v_estado  text;
  v_antes   text;
BEGIN
  PERFORM quirsola_interno.exigir_administrador();
  IF p_payload IS NULL OR jsonb_typeof(p_payload) <> 'object' THEN
    RAISE EXCEPTION 'Usuario/estado inválido';
  END IF;
  IF coalesce(p_payload ->> 'clave_envio', '') <> '' OR p_payload ? 'auditoria' THEN
    RETURN coalesce(quirsola_interno.envio_previo('quirsola_cambiar_estado_usuario', p_payload ->> 'clave_envio'),
                    quirsola_interno.envio_guardar('quirsola_cambiar_estado_usuario', p_payload ->> 'clave_envio',
                                                   quirsola_interno.auditar('SEGURIDAD', 'CAMBIO ESTADO USUARIO', '{usuario}', p_payload -> 'auditoria',
                                                                            quirsola_cambiar_estado_usuario(p_payload - 'clave_envio' - 'auditoria')),
                                                   p_payload -> 'auditoria' ->> 'usuario'));
  END IF;
  v_usuario := upper(btrim(coalesce(p_payload ->> 'usuario', '')));
  v_estado := upper(btrim(coalesce(p_payload ->> 'estado', '')));
  IF v_usuario = '' OR v_estado NOT IN ('ACTIVO', 'BLOQUEADO', 'INACTIVO') THEN
    RAISE EXCEPTION 'Usuario/estado inválido';
  END IF;
  SELECT estado INTO v_antes FROM bd_usuarios WHERE usuario = v_usuario FOR UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'El usuario % no existe', v_usuario;
  END IF;
  -- The state it already has is no change: the user's sessions go on.
  UPDATE bd_usuarios SET estado = v_estado WHERE usuario = v_usuario AND estado IS DISTINCT FROM v_estado;
  RETURN jsonb_build_object('ok', true, 'usuario', v_usuario, 'estado', v_estado,
                            'sesiones_terminadas', v_antes IS DISTINCT FROM v_estado);
END
$$;
