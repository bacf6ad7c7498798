-- Pinned chats are listed first.
ALTER TABLE chats ADD COLUMN angeheftet INTEGER NOT NULL DEFAULT 0;
