-- Memory entries get a topic for grouping in the web interface and the chat
-- they came from.
ALTER TABLE gedaechtnis ADD COLUMN thema TEXT;
ALTER TABLE gedaechtnis ADD COLUMN chat_id TEXT;
