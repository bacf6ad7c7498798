-- Step list of a team run with dependencies and atomic claims.
CREATE TABLE IF NOT EXISTS lauf_schritte (
    lauf_id TEXT NOT NULL,
    nr INTEGER NOT NULL,
    titel TEXT NOT NULL,
    groesse TEXT NOT NULL DEFAULT 'klein',
    erst_nach TEXT NOT NULL DEFAULT '[]',
    zustand TEXT NOT NULL DEFAULT 'wartet',
    belegt_von INTEGER,
    belegt_chat TEXT,
    abgegeben_von INTEGER,
    umverteilt INTEGER NOT NULL DEFAULT 0,
    hinweis TEXT NOT NULL DEFAULT '',
    aktiv_seit TEXT,
    PRIMARY KEY (lauf_id, nr)
);

CREATE INDEX IF NOT EXISTS lauf_schritte_chat ON lauf_schritte(belegt_chat);

-- Delivery of run messages per recipient name instead of per chat: a role that
-- gets a new chat (a maker after a hand-over) must not receive a message twice.
CREATE TABLE IF NOT EXISTS lauf_nachricht_zustellung (
    nachricht_id INTEGER NOT NULL,
    empfaenger TEXT NOT NULL,
    anzeige TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    seit TEXT NOT NULL,
    PRIMARY KEY (nachricht_id, empfaenger)
);

-- Take over the marks per chat once. The name is the chat title up to " ·"
-- (the whole title when there is none, the chat id when the chat is gone),
-- trimmed, in lower case, with ü/Ü written ue. The delivery time of these old
-- marks is unknown and stays ''. lauf_nachricht_zugestellt is kept unchanged.
INSERT OR IGNORE INTO lauf_nachricht_zustellung(nachricht_id, empfaenger, anzeige, chat_id, seit)
SELECT nachricht_id,
       replace(replace(lower(name), 'ü', 'ue'), 'Ü', 'ue'),
       name,
       chat_id,
       ''
FROM (
    SELECT z.nachricht_id AS nachricht_id,
           z.chat_id AS chat_id,
           trim(CASE
                    WHEN c.id IS NULL THEN z.chat_id
                    WHEN instr(c.titel, ' ·') > 0 THEN substr(c.titel, 1, instr(c.titel, ' ·') - 1)
                    ELSE c.titel
                END) AS name
    FROM lauf_nachricht_zugestellt z
    LEFT JOIN chats c ON c.id = z.chat_id
    ORDER BY z.rowid
);
