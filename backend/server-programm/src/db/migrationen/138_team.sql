-- Files claimed by a maker of a team run (lauf_id = rollen_laeufe.id), so that
-- two makers never edit the same file at once.
CREATE TABLE IF NOT EXISTS team_beanspruchungen (
    lauf_id TEXT NOT NULL,
    datei TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    wer TEXT NOT NULL,
    seit TEXT NOT NULL,
    PRIMARY KEY (lauf_id, datei)
);

CREATE INDEX IF NOT EXISTS idx_team_chat ON team_beanspruchungen(lauf_id, chat_id);
