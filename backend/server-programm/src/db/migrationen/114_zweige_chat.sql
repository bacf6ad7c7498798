-- Answer branches: several answers may follow one user message; the ones not
-- chosen are hidden and left out of the model history.
ALTER TABLE nachrichten ADD COLUMN zweig_von TEXT;
ALTER TABLE nachrichten ADD COLUMN ausgeblendet INTEGER NOT NULL DEFAULT 0;

ALTER TABLE werkzeug_aufrufe ADD COLUMN dauer_ms INTEGER;

-- Context size of the last round (not a sum over rounds) and the thinking
-- level the answer used.
ALTER TABLE nachrichten ADD COLUMN tokens_kontext INTEGER;
ALTER TABLE nachrichten ADD COLUMN denk TEXT;

-- After an empty subscription window a task waits until this time.
ALTER TABLE aufgaben ADD COLUMN wartet_bis TEXT;
