-- Memory can be paused for a whole account or switched off for one chat.
ALTER TABLE konten ADD COLUMN gedaechtnis_pausiert INTEGER NOT NULL DEFAULT 0;
ALTER TABLE chats ADD COLUMN gedaechtnis_aus INTEGER NOT NULL DEFAULT 0;
