"""What the user sees in the main window and the settings sheet, read through the accessibility
tree: the status line, the transcript rows, the suggestion cards, the banner, the settings tabs.
The words come from the application's catalogue in the interface language of the moment."""

import re

from driver import StepFailed


class Window:
    def __init__(self, app, ui):
        self.app = app
        self.ui = ui  # catalogue; ui.language is the interface language

    # -- toolbar and status ---------------------------------------------------------------------

    def status(self):
        """The status line left of the toolbar's buttons."""
        frame = self.app.window()
        for node in frame.find_all(role="label"):
            if node.name in self._status_texts() or "\u2192" in node.name:
                return node.name
        return None

    def _status_texts(self):
        return {self.ui("statusIdle"), self.ui("statusAwaitingConsent")}

    def wait_status(self, text, timeout=60):
        self.app.wait(lambda: self.status() == text, f"the status line to read '{text}' "
                      f"(it reads '{self.status()}')", timeout)

    def listening_status(self, their, my):
        return f"{their} \u2192 {my}"

    # -- transcript ------------------------------------------------------------------------------

    def transcript(self):
        """The rows of the transcript, oldest first: dicts with speaker, final, text, second."""
        view = self.app.root.find(name="transcript")
        if view is None:
            return []
        them, me = self.ui("speakerThemLabel"), self.ui("speakerMeLabel")
        listening = self.ui("utteranceListeningCaption")
        rows = []
        for node in view.walk():
            name = node.name
            if node.role == "label" or not name:
                continue
            if not (name.startswith(them + " ") or name.startswith(me + " ")):
                continue
            labels = [c.name for c in node.children() if c.role == "label" and c.showing]
            row_labels = [n.name for n in self._row_of(node).children() if n.role == "label" and n.showing]
            rows.append({
                "speaker": "them" if name.startswith(them + " ") else "me",
                "final": not name.endswith(" " + listening),
                "header": labels,
                "text": row_labels[0] if row_labels else "",
                "second": row_labels[1] if len(row_labels) > 1 else "",
            })
        return rows

    def _row_of(self, header):
        parent = header.acc.parent
        from driver import Node
        return Node(parent)

    # -- suggestions -----------------------------------------------------------------------------

    def suggestions_panel(self):
        return self.app.root.find(name="suggestions")

    def panel_labels(self):
        panel = self.suggestions_panel()
        return [n.name for n in panel.find_all(role="label")] if panel else []

    def cards(self):
        """The suggestion cards, oldest first. A card opens with its prompt's section label; the
        search stops at each card, so a long history is read quickly enough to see a caption that
        changes every second."""
        panel = self.suggestions_panel()
        if panel is None:
            return []
        prompts = {self.ui(k).upper() for k in ("replyPromptLabel", "phrasingPromptLabel")}
        found, stack = [], [panel]
        while stack:
            node = stack.pop()
            children = [c for c in node.children() if c.showing]
            if children and children[0].role == "label" and children[0].name in prompts:
                found.append(node)
                continue
            stack.extend(reversed([c for c in children if c.role in ("filler", "frame")]))
        return found

    def latest_card_labels(self):
        cards = self.cards()
        return [n.name for n in cards[-1].find_all(role="label")] if cards else []

    # -- banner ----------------------------------------------------------------------------------

    def banner_button(self):
        """The banner's own dismiss button, or None. Both it and the answer panel's are named
        "Dismiss — " and what they dismiss (the banner's message, the panel's title)."""
        frame = self.app.window()
        panel = self.suggestions_panel()
        prefix = self.ui("dismissButton") + " — "
        for button in frame.find_all(role="push button"):
            if not (button.name or "").startswith(prefix):
                continue
            if panel is None or not self._inside(button, panel):
                return button
        return None

    def banner(self):
        """The error banner's message, or None while no banner shows."""
        button = self.banner_button()
        if button is None:
            return None
        row = button.acc.parent
        for i in range(row.childCount):
            child = row.getChildAtIndex(i)
            if child.getRoleName() == "label" and child.description:
                return child.description
        return None

    @staticmethod
    def _inside(node, ancestor):
        acc = node.acc
        while acc is not None:
            if acc == ancestor.acc:
                return True
            acc = acc.parent
        return False


def words(text):
    return re.findall(r"[a-z']+", text.lower())


def heard(expected, got):
    """Whether the recognizer's text holds most of the spoken sentence: at least half its words.
    (A loaded machine costs the system recognizer words; which words it hears is not this test's
    concern, that the sentence reached the screen is.)"""
    want = words(expected)
    have = set(words(got))
    return 2 * sum(1 for w in want if w in have) >= len(want)


def expect(condition, message):
    if not condition:
        raise StepFailed(message)
