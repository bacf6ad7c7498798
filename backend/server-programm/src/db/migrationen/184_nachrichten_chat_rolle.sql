-- Lookups of one chat's messages by role (the last user message of a send, the duplicate check)
-- otherwise take the role-and-time index and walk every message of that role in the database.
CREATE INDEX IF NOT EXISTS idx_nachrichten_chat_rolle ON nachrichten(chat_id, rolle, ts);
