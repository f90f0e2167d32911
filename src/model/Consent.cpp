#include "Consent.h"

namespace tolvaro {

ConsentRecord ConsentRecord::decidedNow(Outcome outcome, QString scriptShown)
{
    return ConsentRecord { outcome, QDateTime::currentDateTimeUtc(), std::move(scriptShown) };
}

QString rawValue(ConsentRecord::Outcome outcome)
{
    return outcome == ConsentRecord::Outcome::agreed ? QStringLiteral("agreed") : QStringLiteral("declined");
}

std::optional<ConsentRecord::Outcome> consentOutcomeFromRawValue(const QString& raw)
{
    if (raw == QLatin1String("agreed"))
        return ConsentRecord::Outcome::agreed;
    if (raw == QLatin1String("declined"))
        return ConsentRecord::Outcome::declined;
    return std::nullopt;
}

QString defaultConsentScript(Language language)
{
    const char* text = "";
    switch (language) {
    case Language::english:
        text = "Before we start — I use an assistant app that transcribes and translates our conversation so "
               "I "
               "can follow along accurately. It's for my own notes, nothing is shared outside my team. Are "
               "you "
               "comfortable with that?";
        break;
    case Language::russian:
        text = "Прежде чем мы начнём — я использую приложение, которое расшифровывает и переводит наш "
               "разговор, "
               "чтобы я точнее всё понимала. Это для моих заметок, ничего не передаётся за пределы моей "
               "команды. "
               "Вы не против?";
        break;
    case Language::french:
        text = "Avant de commencer — j'utilise une application qui transcrit et traduit notre conversation "
               "afin "
               "que je puisse bien tout suivre. C'est pour mes propres notes, rien n'est partagé en dehors "
               "de mon "
               "équipe. Est-ce que cela vous convient ?";
        break;
    case Language::german:
        text = "Bevor wir anfangen — ich benutze eine Assistenz-App, die unser Gespräch transkribiert und "
               "übersetzt, damit ich alles genau mitbekomme. Das ist nur für meine eigenen Notizen, es wird "
               "nichts außerhalb meines Teams geteilt. Ist das für Sie in Ordnung?";
        break;
    case Language::spanish:
        text = "Antes de empezar — uso una aplicación que transcribe y traduce nuestra conversación para "
               "poder "
               "seguirla con precisión. Es para mis propias notas, no se comparte nada fuera de mi equipo. "
               "¿Le "
               "parece bien?";
        break;
    case Language::arabic:
        text = "قبل أن نبدأ — أستخدم تطبيقًا يقوم بتفريغ محادثتنا نصيًا وترجمتها حتى أتابع كل شيء بدقة. هذا "
               "لملاحظاتي الشخصية فقط، ولا تتم مشاركة أي شيء خارج فريقي. هل توافق على ذلك؟";
        break;
    case Language::chinese:
        text = "在我们开始之前 — "
               "我使用一个助手应用来转录和翻译我们的对话，以便我能准确理解。这只用于我自己的笔记，不会分享给"
               "我的团"
               "队以外的任何人。您同意吗？";
        break;
    case Language::hebrew:
        text = "לפני שנתחיל — אני משתמשת באפליקציה שמתמללת ומתרגמת את השיחה שלנו כדי שאוכל לעקוב אחריה "
               "במדויק. זה לרשימות האישיות שלי בלבד, שום דבר לא משותף מחוץ לצוות שלי. זה בסדר מבחינתך?";
        break;
    case Language::portuguese:
        text
            = "Antes de começarmos — eu uso um aplicativo que transcreve e traduz a nossa conversa para que "
              "eu "
              "possa acompanhar tudo com precisão. É para as minhas próprias anotações, nada é compartilhado "
              "fora da minha equipe. Tudo bem para você?";
        break;
    case Language::ukrainian:
        text
            = "Перш ніж ми почнемо — я використовую застосунок, який розшифровує та перекладає нашу розмову, "
              "щоб я точніше все розуміла. Це для моїх власних нотаток, нічого не передається за межі моєї "
              "команди. Ви не проти?";
        break;
    }
    return QString::fromUtf8(text);
}

} // namespace tolvaro
