-- An entry can be kept but no longer loaded; an answer records which entries
-- it was given (JSON list of ids).
ALTER TABLE gedaechtnis ADD COLUMN nicht_erwaehnen INTEGER NOT NULL DEFAULT 0;
ALTER TABLE nachrichten ADD COLUMN gedaechtnis_ids TEXT;
