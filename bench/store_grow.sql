-- Grows a store copied from a data directory of bench/signout_data to :n sessions
-- and refresh tokens and :u users, in the records' exact text as the core writes
-- them; record i belongs to user i % :u. The rows already there (written by
-- identity-admin store copy) must equal what the same expressions make of them.
\set ON_ERROR_STOP 1
BEGIN;
SELECT (doc->>'created_at')::bigint AS t0 FROM sessions WHERE key = 'sess_bench0' || repeat('x', 22) \gset
SELECT count(*) AS base FROM sessions \gset
CREATE TEMP VIEW gen_sessions AS
  SELECT i, 'sess_bench' || i || repeat('x', 22) AS key, :t0 + 86400 AS expires, 'usr_' || i % :u AS user_id,
         format('{"user_id":"usr_%s","username":"user%s","created_at":%s,"expires_at":%s}',
                i % :u, i % :u, :t0, :t0 + 86400) AS doc
  FROM generate_series(0, :n - 1) i;
CREATE TEMP VIEW gen_refresh AS
  SELECT i, tok AS key, :t0 + 2419200 AS expires, 'usr_' || i % :u AS user_id, tok AS family,
         format('{"token":"%s","user_id":"usr_%s","username":"user%s","client_id":"client_rp0","scope":"openid profile","family":"%s","expires_at":%s}',
                tok, i % :u, i % :u, tok, :t0 + 2419200) AS doc
  FROM generate_series(0, :n - 1) i, LATERAL (SELECT 'rt_bench' || i || repeat('y', 35) AS tok) t;
CREATE TEMP VIEW gen_users AS
  SELECT i, 'usr_' || i AS key, 'user' || i AS username, r AS role,
         format('{"id":"usr_%s","username":"user%s","email":"user%s@rp.bench","pass_hash":"pbkdf2$100000$00$00","role":"%s","created":%s,"last_login":%s}',
                i, i, i, r, :t0, :t0) AS doc
  FROM generate_series(0, :u - 1) i, LATERAL (SELECT CASE i WHEN 0 THEN 'owner' ELSE 'user' END AS r) t;
-- The check: every row there is one the expressions make, column for column.
SELECT (SELECT count(*) FROM sessions s JOIN gen_sessions g USING (key)
         WHERE (s.expires, s.user_id, s.doc::text) = (g.expires, g.user_id, g.doc)) +
       (SELECT count(*) FROM refresh_tokens s JOIN gen_refresh g USING (key)
         WHERE (s.expires, s.user_id, s.family, s.doc::text) = (g.expires, g.user_id, g.family, g.doc)) +
       (SELECT count(*) FROM users s JOIN gen_users g USING (key)
         WHERE (s.username, s.role, s.doc::text) = (g.username, g.role, g.doc)) = 3 * :base AS same \gset
\if :same
\else
  DO $$ BEGIN RAISE EXCEPTION 'the rows the core wrote differ from the generated ones'; END $$;
\endif
INSERT INTO sessions (key, expires, user_id, doc) SELECT key, expires, user_id, doc::json FROM gen_sessions WHERE i >= :base;
INSERT INTO refresh_tokens (key, expires, user_id, family, doc)
  SELECT key, expires, user_id, family, doc::json FROM gen_refresh WHERE i >= :base;
INSERT INTO users (key, username, role, doc) SELECT key, username, role, doc::json FROM gen_users WHERE i >= :base;
COMMIT;
ANALYZE;
