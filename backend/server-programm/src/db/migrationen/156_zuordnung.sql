-- Every answer, chat and artefact is assigned to an account and a project, so
-- that usage can be counted per project.

-- Project of a chat. A plain value, not a foreign key: nothing cascades.
ALTER TABLE chats ADD COLUMN projekt_id TEXT;

-- Project of an answer, the task it is an attempt of, and the source message of
-- a copy made when a chat is forked (a copy is not counted again).
ALTER TABLE nachrichten ADD COLUMN projekt_id TEXT;
ALTER TABLE nachrichten ADD COLUMN aufgabe_id TEXT;
ALTER TABLE nachrichten ADD COLUMN kopie_von TEXT;

-- Artefacts: project, and kind seite (page) or datei (file).
ALTER TABLE artefakte ADD COLUMN projekt_id TEXT;
ALTER TABLE artefakte ADD COLUMN art TEXT NOT NULL DEFAULT 'seite';

-- Versions of an artefact: who made them, where and in which way.
ALTER TABLE artefakt_fassungen ADD COLUMN konto_id TEXT;
ALTER TABLE artefakt_fassungen ADD COLUMN projekt_id TEXT;
ALTER TABLE artefakt_fassungen ADD COLUMN chat_id TEXT;
ALTER TABLE artefakt_fassungen ADD COLUMN nachricht_id TEXT;
ALTER TABLE artefakt_fassungen ADD COLUMN rollenlauf_id TEXT;
ALTER TABLE artefakt_fassungen ADD COLUMN herkunft TEXT;

CREATE INDEX IF NOT EXISTS idx_chats_konto_projekt ON chats(konto_id, projekt_id);
CREATE INDEX IF NOT EXISTS idx_nachrichten_aufgabe ON nachrichten(aufgabe_id, ts);
CREATE INDEX IF NOT EXISTS idx_nachrichten_rolle_ts ON nachrichten(rolle, ts);
CREATE INDEX IF NOT EXISTS idx_rollen_laeufe_aufgabe ON rollen_laeufe(aufgabe_id, start_at);
CREATE INDEX IF NOT EXISTS idx_artefakte_konto_projekt ON artefakte(konto_id, projekt_id);

-- The one counting rule for answers: only real model answers, no team-run
-- summaries, no system lines from outside, no forked copies. Sums kept in
-- rollen_laeufe, aufgaben and the workflow tables are never added to it.
CREATE VIEW IF NOT EXISTS v_antworten AS
SELECT n.id AS id,
       n.chat_id AS chat_id,
       c.konto_id AS konto_id,
       COALESCE(n.projekt_id, c.projekt_id) AS projekt_id,
       CASE WHEN c.agent_id LIKE 'rollen:%' THEN substr(c.agent_id, 8) ELSE NULL END AS rollenlauf_id,
       CASE WHEN json_valid(c.lauf) THEN json_extract(c.lauf, '$.rolle') ELSE NULL END AS rolle,
       n.aufgabe_id AS aufgabe_id,
       COALESCE(n.anbieter, c.anbieter) AS anbieter,
       COALESCE(n.modell, c.modell) AS modell,
       n.abo_id AS abo_id,
       n.ort AS ort,
       n.denk AS denk,
       n.zustand AS zustand,
       n.fehler AS fehler,
       n.ts AS ts,
       n.dauer_ms AS dauer_ms,
       n.tokens_ein IS NOT NULL AS gemessen,
       COALESCE(n.tokens_ein, 0) - COALESCE(n.tokens_cache, 0) AS neu,
       COALESCE(n.tokens_cache, 0) AS cache,
       COALESCE(n.tokens_cache_neu, 0) AS cache_neu,
       COALESCE(n.tokens_aus, 0) AS aus
FROM nachrichten n
JOIN chats c ON c.id = n.chat_id
WHERE n.rolle = 'ki'
  AND n.rollenlauf IS NULL
  AND n.meldung_von IS NULL
  AND n.kopie_von IS NULL;

-- Back-fill of the chat project: from the run entry ($.projekt of lauf), else
-- from the project of the chat's agent; only a project of the same account.
UPDATE chats
SET projekt_id = COALESCE(
        (SELECT p.id
         FROM projekte p
         WHERE p.id = (CASE WHEN json_valid(chats.lauf) THEN json_extract(chats.lauf, '$.projekt') END)
           AND p.konto_id = chats.konto_id),
        (SELECT p.id
         FROM agenten a
         JOIN projekte p ON p.id = a.projekt_id
         WHERE a.id = chats.agent_id
           AND p.konto_id = chats.konto_id))
WHERE projekt_id IS NULL;

-- Back-fill of the message project from its chat, again only a project of the
-- chat's own account.
UPDATE nachrichten
SET projekt_id = (SELECT c.projekt_id
                  FROM chats c
                  JOIN projekte p ON p.id = c.projekt_id AND p.konto_id = c.konto_id
                  WHERE c.id = nachrichten.chat_id)
WHERE projekt_id IS NULL;

-- Back-fill of the task of an answer: the latest task that worked on it.
UPDATE nachrichten
SET aufgabe_id = (SELECT a.id
                  FROM aufgaben a
                  WHERE a.nachricht_id = nachrichten.id
                  ORDER BY a.erstellt_at DESC, a.rowid DESC
                  LIMIT 1)
WHERE aufgabe_id IS NULL
  AND id IN (SELECT nachricht_id FROM aufgaben WHERE nachricht_id IS NOT NULL);

-- Back-fill of older artefact versions: the owner of the artefact, and the way
-- the version came about, read from its note.
UPDATE artefakt_fassungen
SET konto_id = (SELECT a.konto_id FROM artefakte a WHERE a.id = artefakt_fassungen.artefakt_id),
    herkunft = CASE
                   WHEN notiz = 'Export einer Chat-Antwort' THEN 'export'
                   WHEN notiz = 'Recherche-Bericht' THEN 'recherche'
                   WHEN notiz = 'Stand-Seite' THEN 'stand'
                   WHEN substr(notiz, 1, 16) = 'Entwurf Version ' THEN 'entwurf'
                   ELSE 'befehl'
               END
WHERE konto_id IS NULL;

-- A tool call still marked running whose answer has already ended can never
-- finish: it ends as fehler, the reason in front of an earlier result.
UPDATE werkzeug_aufrufe
SET zustand = 'fehler',
    ergebnis = 'Abgebrochen – die Antwort endete, bevor das Werkzeug fertig war.' || COALESCE(char(10) || ergebnis, '')
WHERE zustand = 'laeuft'
  AND nachricht_id IN (SELECT id FROM nachrichten WHERE zustand <> 'laeuft');
