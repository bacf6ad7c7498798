-- The time of a chat's newest message (the creation time while it has none), kept on the chat row:
-- the chat list reads it from an index instead of looking up the messages of every chat.
ALTER TABLE chats ADD COLUMN zuletzt_at TEXT;
UPDATE chats SET zuletzt_at = COALESCE((SELECT MAX(n.ts) FROM nachrichten n WHERE n.chat_id = chats.id), erstellt_at);
CREATE INDEX IF NOT EXISTS idx_chats_zuletzt ON chats(konto_id, angeheftet, zuletzt_at);

CREATE TRIGGER IF NOT EXISTS chats_zuletzt_neu AFTER INSERT ON chats
WHEN NEW.zuletzt_at IS NULL
BEGIN
    UPDATE chats SET zuletzt_at = NEW.erstellt_at WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS chats_zuletzt_erstellt AFTER UPDATE OF erstellt_at ON chats
BEGIN
    UPDATE chats
    SET zuletzt_at = COALESCE((SELECT MAX(n.ts) FROM nachrichten n WHERE n.chat_id = NEW.id), NEW.erstellt_at)
    WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS nachrichten_zuletzt_neu AFTER INSERT ON nachrichten
BEGIN
    UPDATE chats SET zuletzt_at = NEW.ts
    WHERE id = NEW.chat_id AND (zuletzt_at IS NULL OR zuletzt_at < NEW.ts);
END;

CREATE TRIGGER IF NOT EXISTS nachrichten_zuletzt_geaendert AFTER UPDATE OF ts, chat_id ON nachrichten
BEGIN
    UPDATE chats
    SET zuletzt_at = COALESCE((SELECT MAX(n.ts) FROM nachrichten n WHERE n.chat_id = chats.id), erstellt_at)
    WHERE id IN (OLD.chat_id, NEW.chat_id);
END;

CREATE TRIGGER IF NOT EXISTS nachrichten_zuletzt_weg AFTER DELETE ON nachrichten
BEGIN
    UPDATE chats
    SET zuletzt_at = COALESCE((SELECT MAX(n.ts) FROM nachrichten n WHERE n.chat_id = chats.id), erstellt_at)
    WHERE id = OLD.chat_id;
END;
