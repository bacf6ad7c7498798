-- 'automatisch' (ask only before deleting or outward effects) is the
-- standard mode now; chats still in 'fragen' move over. geaendert_at stays
-- so the chat list keeps its order.
UPDATE chats SET modus = 'automatisch' WHERE modus = 'fragen';
