#include "Language.h"

namespace tolvaro {

namespace {

struct LanguageInfo {
    const char* raw;
    const char* english;
    const char* native;
    const char* locale;
    const char* code;
    bool rtl;
};

const LanguageInfo kInfo[] = {
    { "english", "English", "English", "en-US", "en", false },
    { "russian", "Russian", "Русский", "ru-RU", "ru", false },
    { "french", "French", "Français", "fr-FR", "fr", false },
    { "german", "German", "Deutsch", "de-DE", "de", false },
    { "spanish", "Spanish", "Español", "es-ES", "es", false },
    { "arabic", "Arabic", "العربية", "ar-SA", "ar", true },
    { "chinese", "Mandarin Chinese", "中文", "zh-CN", "zh", false },
    { "hebrew", "Hebrew", "עברית", "he-IL", "he", true },
    { "portuguese", "Brazilian Portuguese", "Português", "pt-BR", "pt", false },
    { "ukrainian", "Ukrainian", "Українська", "uk-UA", "uk", false },
};

const LanguageInfo& info(Language l) { return kInfo[languageIndex(l)]; }

using WordTable = std::array<QStringList, 10>;

} // namespace

QString rawValue(Language l) { return QString::fromLatin1(info(l).raw); }

std::optional<Language> languageFromRawValue(const QString& raw)
{
    for (Language l : kAllLanguages) {
        if (raw == QLatin1String(info(l).raw))
            return l;
    }
    return std::nullopt;
}

QString englishName(Language l) { return QString::fromLatin1(info(l).english); }
QString nativeName(Language l) { return QString::fromUtf8(info(l).native); }
QString localeIdentifier(Language l) { return QString::fromLatin1(info(l).locale); }
QString languageCode(Language l) { return QString::fromLatin1(info(l).code); }
bool isRightToLeft(Language l) { return info(l).rtl; }

const QStringList& questionWords(Language l)
{
    static const WordTable table = {
        /* english */ QStringList {"what", "why", "how", "when", "where", "who", "which", "whose", "can", "could", "would", "will", "should", "shall", "do", "does", "did", "is", "are", "was", "were", "have", "has", "had", "am"},
        /* russian */ QStringList {"что", "почему", "зачем", "как", "когда", "где", "кто", "какой", "какая", "какие", "чей", "сколько", "куда", "откуда", "можешь", "можете", "могли", "верно", "правда", "ли"},
        /* french */ QStringList {"que", "qu", "quoi", "qui", "quand", "où", "pourquoi", "comment", "combien", "quel", "quelle", "quels", "quelles", "est", "sont", "peux", "peut", "pouvez", "pourriez", "avez", "as", "êtes", "y", "faut", "serait"},
        /* german */ QStringList {"was", "wer", "wen", "wem", "wessen", "wann", "wo", "woher", "wohin", "warum", "wieso", "weshalb", "wie", "welche", "welcher", "welches", "kann", "kannst", "können", "könnten", "ist", "sind", "hast", "hat", "habt", "haben", "wird", "werden", "darf", "dürfen", "soll", "sollen", "gibt"},
        /* spanish */ QStringList {"qué", "que", "quién", "quiénes", "cuándo", "dónde", "adónde", "por", "cómo", "cuánto", "cuánta", "cuántos", "cuántas", "cuál", "cuáles", "puedes", "puede", "pueden", "podría", "podrías", "tienes", "tiene", "hay", "es", "está", "están", "sabes"},
        /* arabic */ QStringList {"هل", "ما", "ماذا", "من", "متى", "أين", "اين", "كيف", "لماذا", "كم", "أي", "اي", "أيهما", "هلا"},
        /* chinese */ QStringList {"吗", "呢", "什么", "什麼", "谁", "誰", "哪", "哪里", "哪裡", "怎么", "怎麼", "怎样", "怎樣", "为什么", "為什麼", "多少", "几时", "幾時", "是否", "可不可以", "能不能"},
        /* hebrew */ QStringList {"האם", "מה", "מי", "מתי", "איפה", "היכן", "איך", "כיצד", "למה", "מדוע", "כמה", "איזה", "איזו", "אילו", "לאן", "מאיפה"},
        /* portuguese */ QStringList {"que", "quê", "quem", "quando", "onde", "aonde", "porque", "porquê", "por", "como", "quanto", "quanta", "quantos", "quantas", "qual", "quais", "pode", "podes", "poderia", "tem", "tens", "há", "é", "está", "estão", "sabe"},
        /* ukrainian */ QStringList {"що", "чому", "навіщо", "як", "коли", "де", "хто", "який", "яка", "які", "чий", "скільки", "куди", "звідки", "можеш", "можете", "могли", "чи", "правда"},
    };
    return table[languageIndex(l)];
}

const QStringList& requestVerbs(Language l)
{
    static const WordTable table = {
        /* english */ QStringList {"tell", "explain", "describe", "walk", "share"},
        /* russian */ QStringList {"расскажите", "расскажи", "объясните", "объясни", "опишите", "опиши"},
        /* french */ QStringList {"dites", "dis", "expliquez", "explique", "décrivez", "décris", "parlez", "parle"},
        /* german */ QStringList {"sag", "sagen", "erklär", "erkläre", "erklären", "beschreib", "beschreibe", "beschreiben", "erzähl", "erzähle", "erzählen"},
        /* spanish */ QStringList {"dime", "dígame", "explica", "explique", "describe", "describa", "cuéntame", "cuénteme"},
        /* arabic */ QStringList {"أخبرني", "اخبرني", "اشرح", "وضح", "صف", "حدثني"},
        /* chinese */ QStringList {"告诉", "告訴", "解释", "解釋", "说明", "說明", "描述", "介绍", "介紹"},
        /* hebrew */ QStringList {"תסביר", "תסבירי", "ספר", "ספרי", "תאר", "תארי", "הסבר"},
        /* portuguese */ QStringList {"diga", "diz", "explique", "explica", "descreva", "descreve", "conte", "conta", "fale", "fala"},
        /* ukrainian */ QStringList {"розкажіть", "розкажи", "поясніть", "поясни", "опишіть", "опиши"},
    };
    return table[languageIndex(l)];
}

const QStringList& questionParticles(Language l)
{
    static const QStringList none;
    static const QStringList russian { QStringLiteral("ли") };
    static const QStringList ukrainian { QStringLiteral("чи") };
    switch (l) {
    case Language::russian:
        return russian;
    case Language::ukrainian:
        return ukrainian;
    default:
        return none;
    }
}

} // namespace tolvaro
