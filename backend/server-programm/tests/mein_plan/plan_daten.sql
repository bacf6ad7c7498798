-- Fixture rows of the dashboard tests. {{TAG-n}} stands for the UTC date n days before the day the
-- test chooses (plan_daten.hpp fills it in), so the same rows serve fixed dates and today.
INSERT INTO konten(id, email, email_norm, anzeigename, passwort_hash, rolle, hauptnutzer, erstellt_at, geaendert_at) VALUES
  ('o', 'Owner@X', 'owner@x', 'Owner', 'h', 'staff', 1, 't', 't'),
  ('m', 'mitglied@x', 'mitglied@x', 'Mitglied', 'h', 'mitglied', 0, 't', 't'),
  ('s', 'staff@x', 'staff@x', 'Staff', 'h', 'staff', 0, 't', 't');

INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, eltern_id, art) VALUES
  ('p1', 'o', 'Alpha', 'alpha', 't', NULL, 'projekt'),
  ('p1k', 'o', 'Alpha Kind', 'alpha-kind', 't', 'p1', 'projekt'),
  ('p2', 'o', 'Beta', 'beta', 't', NULL, 'projekt'),
  ('pm', 'm', 'Mitglied', 'mitglied', 't', NULL, 'projekt');

INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, projekt_id, agent_id) VALUES
  ('c1', 'o', 'Chat Alpha', 'openai', 'm1', 't', '{{TAG-1}}T12:00:00.000Z', 'p1', NULL),
  ('c1k', 'o', 'Chat Kind', 'openai', 'm1', 't', '{{TAG-2}}T10:00:00.000Z', 'p1k', NULL),
  ('c3', 'o', 'Ohne Projekt', 'openai', 'm2', 't', '{{TAG-1}}T08:00:00.000Z', NULL, NULL),
  ('crl', 'o', 'Helfer', 'openai', 'm1', 't', '{{TAG-1}}T09:15:00.000Z', 'p2', 'rollen:r1'),
  ('cm', 'm', 'Mitglied Chat', 'openai', 'm1', 't', '{{TAG-1}}T10:00:00.000Z', 'pm', NULL);

INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES ('g1', 'o', 'helfer', 'Agent Eins', 'c3', 't');
INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at)
  VALUES ('f1', 'o', 'g1', 'hand', 'Bericht schreiben', 'fertig', 't');

INSERT INTO rollen_laeufe(id, konto_id, projekt_id, auftrag, zustand, start_at, ende_at)
  VALUES ('r1', 'o', 'p2', 'Rollenlauf Beta', 'ok', '{{TAG-1}}T09:00:00.000Z', '{{TAG-1}}T09:30:00.000Z');

INSERT INTO nachrichten(id, chat_id, rolle, text, anbieter, modell, tokens_ein, tokens_aus, tokens_cache, dauer_ms, zustand, ts, aufgabe_id) VALUES
  ('u1', 'c1', 'nutzer', 'Frage an Alpha', NULL, NULL, NULL, NULL, NULL, NULL, 'fertig', '{{TAG-1}}T11:59:00.000Z', NULL),
  ('a1', 'c1', 'ki', 'Antwort', 'openai', 'm1', 100, 10, 20, 1000, 'fertig', '{{TAG-1}}T12:00:00.000Z', NULL),
  ('a2', 'c1k', 'ki', 'Kind', 'openai', 'm1', 50, 5, 0, 500, 'fertig', '{{TAG-2}}T10:00:00.000Z', NULL),
  -- 22:30 UTC: on a summer day already the next local day, in winter the same one.
  ('a3', 'c1', 'ki', 'Spaet', 'openai', 'm2', 10, 1, 0, 100, 'fertig', '{{TAG-3}}T22:30:00.000Z', NULL),
  ('a4', 'c1', 'ki', 'Spaet', 'openai', 'm2', 10, 1, 0, 100, 'fertig', '{{TAG-1}}T22:30:00.000Z', NULL),
  ('r1a', 'crl', 'ki', 'Helfer', 'openai', 'm1', 30, 3, 0, 300, 'fertig', '{{TAG-1}}T09:05:00.000Z', NULL),
  ('r1b', 'crl', 'ki', 'Helfer', 'openai', 'm1', 30, 3, 0, 300, 'fertig', '{{TAG-1}}T09:10:00.000Z', NULL),
  ('r1c', 'crl', 'ki', 'Helfer', 'openai', 'm1', 30, 3, 0, 300, 'fertig', '{{TAG-1}}T09:15:00.000Z', NULL),
  -- A task tried twice: the earlier answer is wasted, the last attempt is not.
  ('t1', 'c3', 'ki', 'Erster Versuch', 'openai', 'm2', 200, 20, 0, 2000, 'fertig', '{{TAG-2}}T08:00:00.000Z', 'f1'),
  ('t2', 'c3', 'ki', 'Zweiter Versuch', 'openai', 'm2', 150, 15, 0, 1500, 'fertig', '{{TAG-1}}T08:00:00.000Z', 'f1'),
  ('ma', 'cm', 'ki', 'Mitglied', 'openai', 'm1', 1000, 100, 0, 10, 'fertig', '{{TAG-1}}T10:00:00.000Z', NULL);

INSERT INTO modell_runden(nachricht_id, chat_id, konto_id, runde, schritt, quelle, tokens_ein, tokens_cache, tokens_aus, start_at, dauer_ms, werkzeuge, ergebnis) VALUES
  ('a1', 'c1', 'o', 0, 0, 'api', 60, 20, 5, '{{TAG-1}}T12:00:01.000Z', 400, 2, 'werkzeug'),
  ('a1', 'c1', 'o', 1, 0, 'api', 40, 0, 5, '{{TAG-1}}T12:00:02.000Z', 300, 0, 'text');

INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts, dauer_ms, runde, schritt) VALUES
  ('w1', 'a1', 'lesen', '{}', 'liest', 'fertig', 'ok', '{{TAG-1}}T12:00:01.100Z', 10, 0, NULL),
  ('w2', 'a1', 'schreiben', '{}', 'schreibt', 'fehler',
   'Abgebrochen – die Antwort endete, bevor das Werkzeug fertig war.' || char(10) || 'alt', '{{TAG-1}}T12:00:01.200Z', NULL, 0, 0),
  ('w3', 'a1', 'suchen', '{}', 'sucht', 'fehler', NULL, '{{TAG-1}}T12:00:01.300Z', 5, NULL, NULL),
  ('w4', 'a1', 'extra', '{}', 'extra', 'fertig', NULL, '{{TAG-1}}T12:00:01.400Z', 1, 3, 0);

INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at, projekt_id, art) VALUES
  ('ap', 'plan-alpha', 'Plan Alpha', 'o', 0, 't', '{{TAG-1}}T10:00:00.000Z', 'p1', 'plan'),
  ('as', 'bericht-q3-a1b2c3', '', 'o', 1, 't', '{{TAG-1}}T13:00:00.000Z', 'p2', 'seite'),
  ('as2', 'notiz', 'Notiz', 'o', 1, 't', '{{TAG-1}}T12:30:00.000Z', 'p2', 'seite');
INSERT INTO artefakt_fassungen(artefakt_id, nr, erstellt_at, chat_id, herkunft) VALUES
  ('as', 1, 't', 'cm', 'befehl'),
  ('as2', 1, 't', 'c1', 'befehl');
INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES
  ('ap', 'plan', 'kopf', '{"titel":"Alpha-Plan","ziel":"Fertig werden"}', 'o', 't'),
  ('ap', 'schritte', 's1', '{"nr":2,"titel":"Zwei","status":"offen"}', 'o', '{{TAG-1}}T10:00:00.000Z'),
  ('ap', 'schritte', 's2', '{"nr":1,"titel":"Eins","status":"laeuft","von":"Agent Eins","zeit":"{{TAG-1}}T10:05:00.000Z"}', 'o', '{{TAG-1}}T10:00:00.000Z'),
  ('ap', 'schritte', 's3', '{"nr":3,"titel":"Drei","status":"fertig"}', 'o', '{{TAG-1}}T10:00:00.000Z');
