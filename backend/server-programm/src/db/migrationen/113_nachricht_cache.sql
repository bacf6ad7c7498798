-- Tokens read from the prompt cache and the duration of an answer.
ALTER TABLE nachrichten ADD COLUMN tokens_cache INTEGER;
ALTER TABLE nachrichten ADD COLUMN dauer_ms INTEGER;
