-- Folders on the PC released to a chat by the desktop app, as JSON list of
-- absolute paths.
ALTER TABLE chats ADD COLUMN ordner_freigabe TEXT NOT NULL DEFAULT '[]';
